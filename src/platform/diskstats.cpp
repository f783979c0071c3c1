// Parsing /proc/diskstats and choosing the devices whose counters are summed.
#include "platform/diskstats.h"

#include <algorithm>

#include "platform/host_file.h"
#include "platform/parse_fields.h"

namespace qv::platform {
namespace {

// Adds up the bytes read and written by the host's disks. ReadTotals parses the diskstats text
// into sector counts per device, asks WholeDisks for the names that may count, and hands both to
// SumDiskBytes. The name test here is used in both places, because the sum must drop these devices
// even when no name set is available.
bool IsVirtualBacked(std::string_view name) {
  return name.starts_with("loop") || name.starts_with("ram") || name.starts_with("zram");
}

}  // namespace

std::vector<DiskStat> ParseDiskstats(std::string_view text) {
  std::vector<DiskStat> out;
  parse::ForEachLine(text, [&](std::string_view line) {
    auto f = parse::Fields(line);
    // major minor name reads merged sectors_read ms writes merged sectors_written ...
    if (f.size() < 10) return;
    // The two numbers are not kept; parsing them only rejects lines that lack the table's shape.
    if (!parse::U64(f[0]) || !parse::U64(f[1])) return;
    auto rs = parse::U64(f[5]);
    auto ws = parse::U64(f[9]);
    if (!rs || !ws) return;
    out.push_back({std::string(f[2]), *rs, *ws});
  });
  return out;
}

DiskIOTotals SumDiskBytes(const std::vector<DiskStat>& stats,
                          const std::optional<std::set<std::string>>& whole_disks) {
  DiskIOTotals t;
  for (const auto& s : stats) {
    if (IsVirtualBacked(s.name)) continue;
    // An empty set differs from nullopt: it lets nothing count, so the totals are 0.
    if (whole_disks && !whole_disks->contains(s.name)) continue;
    t.read_bytes = parse::SaturatingAdd(t.read_bytes, parse::SaturatingMul(s.read_sectors, 512));
    t.write_bytes = parse::SaturatingAdd(t.write_bytes, parse::SaturatingMul(s.write_sectors, 512));
  }
  return t;
}

std::optional<std::set<std::string>> DiskStatsReader::WholeDisks() const {
  auto names = ListHostDir(roots_.Sys("block"));
  if (!names) return std::nullopt;
  std::set<std::string> out;
  for (const auto& n : *names) {
    if (IsVirtualBacked(n)) continue;
    auto slaves = ListHostDir(roots_.Sys("block/" + n + "/slaves"));
    // A slaves directory that cannot be listed is treated like an empty one, so the device still
    // counts.
    if (slaves && !slaves->empty()) continue;
    // Sysfs spells a slash in a device name as '!'. Without the change the name would not match
    // its diskstats entry and SumDiskBytes would skip the disk.
    std::string name = n;
    std::replace(name.begin(), name.end(), '!', '/');
    out.insert(std::move(name));
  }
  return out;
}

std::optional<DiskIOTotals> DiskStatsReader::ReadTotals() const {
  auto text = ReadHostFile(roots_.Proc("diskstats"));
  if (!text) return std::nullopt;
  return SumDiskBytes(ParseDiskstats(*text), WholeDisks());
}

}  // namespace qv::platform
