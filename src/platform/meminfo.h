// Physical memory and swap figures from /proc/meminfo.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/host_roots.h"

namespace qv::platform {

// MemInfo holds the /proc/meminfo figures this program uses, in bytes. A figure whose line
// is missing or damaged is nullopt.
struct MemInfo {
  std::optional<uint64_t> mem_total, mem_free, mem_available, buffers, cached, sreclaimable;
  std::optional<uint64_t> swap_total, swap_free;

  // UsedMemory is MemTotal − MemAvailable (what `free` shows as used); on kernels without
  // MemAvailable it is MemTotal − MemFree − Buffers − Cached − SReclaimable. Never below 0;
  // 0 without MemTotal.
  uint64_t UsedMemory() const;
  // UsedSwap is SwapTotal − SwapFree, never below 0; 0 without SwapTotal.
  uint64_t UsedSwap() const;
};

// ParseMeminfo reads "Name:   value kB" lines; values with the unit "kB" are multiplied by
// 1024, values without a unit are taken as they are. A line without a number is skipped.
MemInfo ParseMeminfo(std::string_view text);

// MeminfoReader reads <proc>/meminfo. Thread-safe.
class MeminfoReader {
 public:
  explicit MeminfoReader(HostRoots roots) : roots_(std::move(roots)) {}
  // Read returns the figures, nullopt when the file cannot be read.
  std::optional<MemInfo> Read() const;

 private:
  HostRoots roots_;
};

}  // namespace qv::platform
