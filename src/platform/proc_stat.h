// CPU time counters from /proc/stat (the "cpu" and "cpuN" lines) and the busy share between
// two readings.
//
//   ProcStatReader reader(roots);
//   if (auto stat = reader.Read(); stat && stat->total) use(*stat->total);
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/host_roots.h"

namespace qv::platform {

// CpuTimes are cumulative clock ticks since boot. The guest times are left out: the kernel
// already counts them inside user and nice.
struct CpuTimes {
  uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;

  // Total is the sum of all classes above (saturating).
  uint64_t Total() const;
  // Busy is Total minus idle and I/O wait (0 if they exceed it).
  uint64_t Busy() const;
  bool operator==(const CpuTimes&) const = default;
};

// CoreTimes are the counters of one logical core ("cpu3" has index 3).
struct CoreTimes {
  int index = 0;
  CpuTimes times;
  bool operator==(const CoreTimes&) const = default;
};

struct ProcStat {
  std::optional<CpuTimes> total;  // the "cpu" line; nullopt when missing or truncated
  std::vector<CoreTimes> cores;   // the "cpuN" lines in file order
};

// ParseProcStat reads the cpu lines of /proc/stat text. A cpu line needs at least the four
// classes user, nice, system and idle, all numeric; a shorter or damaged line is skipped.
// Missing later classes (old kernels) read as 0. Other lines are ignored.
ProcStat ParseProcStat(std::string_view text);

// CpuBusyPercent is the busy share of the time between two readings, in percent: 0 when busy
// time did not grow, 100 when total time did not grow, else the growth of busy time over the
// growth of total time, clamped to 0..100.
double CpuBusyPercent(const CpuTimes& before, const CpuTimes& after);

// ProcStatReader reads <proc>/stat. Thread-safe (no state).
class ProcStatReader {
 public:
  explicit ProcStatReader(HostRoots roots) : roots_(std::move(roots)) {}
  // Read returns the parsed file, nullopt when it cannot be read.
  std::optional<ProcStat> Read() const;

 private:
  HostRoots roots_;
};

}  // namespace qv::platform
