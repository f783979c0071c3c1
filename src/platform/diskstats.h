// Block-device I/O counters from /proc/diskstats, summed over the host's disks.
//
// Which devices count: the whole disks that /sys/block lists, less stacked devices (those
// with entries under slaves/: device-mapper, md RAID) and memory- or file-backed ones (loop,
// ram, zram). Partitions are never counted beside their disk, so a byte read from /dev/sda1
// counts once. Without a readable /sys/block every /proc/diskstats entry counts except the
// loop, ram and zram devices.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host_roots.h"

namespace qv::platform {

// DiskStat is one /proc/diskstats entry. Sectors are always 512 bytes there, whatever the
// device's own sector size.
struct DiskStat {
  std::string name;
  uint64_t read_sectors = 0;
  uint64_t write_sectors = 0;
  bool operator==(const DiskStat&) const = default;
};

// ParseDiskstats reads /proc/diskstats text. An entry needs the major and minor numbers, the
// name and at least seven counters (up to the sectors written); a shorter or damaged line is
// skipped.
std::vector<DiskStat> ParseDiskstats(std::string_view text);

// DiskIOTotals are summed byte counters.
struct DiskIOTotals {
  uint64_t read_bytes = 0;
  uint64_t write_bytes = 0;
  bool operator==(const DiskIOTotals&) const = default;
};

// SumDiskBytes sums sectors × 512 over the entries that count (see the file comment):
// `whole_disks` is the set of counted names, or nullopt for "no /sys/block". Saturating.
DiskIOTotals SumDiskBytes(const std::vector<DiskStat>& stats,
                          const std::optional<std::set<std::string>>& whole_disks);

// DiskStatsReader reads <proc>/diskstats and <sys>/block. Thread-safe.
class DiskStatsReader {
 public:
  explicit DiskStatsReader(HostRoots roots) : roots_(std::move(roots)) {}
  // ReadTotals returns the summed counters, nullopt when /proc/diskstats cannot be read.
  std::optional<DiskIOTotals> ReadTotals() const;
  // WholeDisks returns the counted names from <sys>/block ("cciss!c0d0" named as in
  // diskstats, "cciss/c0d0"), nullopt when the directory cannot be listed.
  std::optional<std::set<std::string>> WholeDisks() const;

 private:
  HostRoots roots_;
};

}  // namespace qv::platform
