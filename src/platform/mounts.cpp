// Parsing the mount table and /proc/filesystems.
#include "platform/mounts.h"

#include "platform/host_file.h"
#include "platform/parse_fields.h"

namespace qv::platform {

// Turns the kernel's mount table into a filtered list. PhysicalMounts reads the table, ParseMounts
// splits it into entries and decodes them with UnescapeMountField, and the types found by
// ParsePhysicalFilesystems decide which entries stay.
std::string UnescapeMountField(std::string_view s) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && s.size() - i > 3 && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      int v = (s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0');
      // "\040" gives 0*64 + 4*8 + 0 = 32, a blank. "\777" would give 511, which fits no byte, so
      // its backslash and digits are copied as they are.
      if (v <= 0xff) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::vector<MountEntry> ParseMounts(std::string_view text) {
  std::vector<MountEntry> out;
  parse::ForEachLine(text, [&](std::string_view line) {
    auto f = parse::Fields(line);
    if (f.size() < 3) return;
    // Decoding comes after the split, so an escaped blank in a mount point cannot break it into
    // two fields.
    out.push_back({UnescapeMountField(f[0]), UnescapeMountField(f[1]), UnescapeMountField(f[2])});
  });
  return out;
}

std::set<std::string> ParsePhysicalFilesystems(std::string_view text) {
  std::set<std::string> out;
  parse::ForEachLine(text, [&](std::string_view line) {
    auto f = parse::Fields(line);
    // A type without the nodev mark stands alone on its line, so one field means physical.
    if (f.size() == 1) {
      out.emplace(f[0]);
    } else if (f.size() == 2 && f[0] == "nodev" && f[1] == "zfs") {
      out.emplace(f[1]);
    }
  });
  return out;
}

std::optional<std::vector<MountEntry>> MountsReader::PhysicalMounts() const {
  auto text = ReadHostFile(roots_.Proc("self/mounts"));
  if (!text) text = ReadHostFile(roots_.Proc("mounts"));
  if (!text) return std::nullopt;
  auto all = ParseMounts(*text);
  auto fs = ReadHostFile(roots_.Proc("filesystems"));
  if (!fs) return all;
  auto physical = ParsePhysicalFilesystems(*fs);
  std::vector<MountEntry> out;
  for (auto& m : all) {
    if (physical.contains(m.fs_type)) out.push_back(std::move(m));
  }
  return out;
}

}  // namespace qv::platform
