// Parsing /proc/meminfo.
#include "platform/meminfo.h"

#include "platform/host_file.h"
#include "platform/parse_fields.h"

namespace qv::platform {
namespace {

// Turns the kernel's memory table into byte counts and derives used memory and swap. ParseMeminfo
// keeps each field as an optional, so UsedMemory can tell a missing line from a zero and choose
// its formula. The subtraction here stops at 0, where unsigned arithmetic would wrap to a huge
// value.
uint64_t Sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

uint64_t MemInfo::UsedMemory() const {
  if (!mem_total) return 0;
  if (mem_available) return Sub(*mem_total, *mem_available);
  uint64_t used = *mem_total;
  // With a total of 1000, 300 free, 50 buffers, 200 cached and no SReclaimable, 450 remains.
  for (const auto& part : {mem_free, buffers, cached, sreclaimable})
    used = Sub(used, part.value_or(0));
  return used;
}

uint64_t MemInfo::UsedSwap() const {
  if (!swap_total) return 0;
  // Without a SwapFree figure, all swap counts as used.
  return Sub(*swap_total, swap_free.value_or(0));
}

MemInfo ParseMeminfo(std::string_view text) {
  MemInfo m;
  parse::ForEachLine(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view name = line.substr(0, colon);
    auto f = parse::Fields(line.substr(colon + 1));
    if (f.empty()) return;
    auto v = parse::U64(f[0]);
    if (!v) return;
    uint64_t bytes = *v;
    // The unit stands for 1024 bytes, so 16 kB becomes 16384; a line without it keeps its plain
    // number.
    if (f.size() >= 2 && f[1] == "kB") bytes = parse::SaturatingMul(bytes, 1024);
    std::optional<uint64_t>* slot = nullptr;
    if (name == "MemTotal")
      slot = &m.mem_total;
    else if (name == "MemFree")
      slot = &m.mem_free;
    else if (name == "MemAvailable")
      slot = &m.mem_available;
    else if (name == "Buffers")
      slot = &m.buffers;
    else if (name == "Cached")
      slot = &m.cached;
    else if (name == "SReclaimable")
      slot = &m.sreclaimable;
    else if (name == "SwapTotal")
      slot = &m.swap_total;
    else if (name == "SwapFree")
      slot = &m.swap_free;
    // If a name occurs twice, the first valid value stays.
    if (slot != nullptr && !*slot) *slot = bytes;
  });
  return m;
}

std::optional<MemInfo> MeminfoReader::Read() const {
  auto text = ReadHostFile(roots_.Proc("meminfo"));
  if (!text) return std::nullopt;
  return ParseMeminfo(*text);
}

}  // namespace qv::platform
