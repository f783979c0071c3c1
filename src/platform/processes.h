// The process table: each process's /proc/<pid>/stat line (name, CPU times, start time,
// resident pages).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host_roots.h"

namespace qv::platform {

// PidStat is what this program reads of one process. Times are clock ticks: utime and stime
// are the process's own user and system time, blkio_ticks its block-I/O delay (0 on kernels
// that do not report it), starttime its start after boot. rss_pages is its resident size.
struct PidStat {
  int32_t pid = 0;
  std::string comm;
  uint64_t utime = 0, stime = 0, blkio_ticks = 0, starttime = 0;
  uint64_t rss_pages = 0;
  bool operator==(const PidStat&) const = default;
};

// ParsePidStat reads one /proc/<pid>/stat line. The name is the text between the first "("
// and the last ")" (a name may hold blanks and parentheses). nullopt when the line is cut
// before the resident-size field or a needed field is not a number; a negative resident size
// reads as 0.
std::optional<PidStat> ParsePidStat(std::string_view text);

// ProcessReader lists <proc>/<pid> directories and reads their stat files. Thread-safe.
class ProcessReader {
 public:
  explicit ProcessReader(HostRoots roots) : roots_(std::move(roots)) {}
  // ListPids returns the numeric entries of <proc>, nullopt when it cannot be listed.
  std::optional<std::vector<int32_t>> ListPids() const;
  // ReadPidStat reads one process; nullopt when it has gone or its line is damaged.
  std::optional<PidStat> ReadPidStat(int32_t pid) const;
  // ReadAll reads every listed process that can still be read (processes that end during the
  // walk are left out). nullopt when <proc> cannot be listed.
  std::optional<std::vector<PidStat>> ReadAll() const;

 private:
  HostRoots roots_;
};

}  // namespace qv::platform
