// This process's own facts under <proc>/self: its threads (task/<tid>/stat, comm, wchan and
// stack) and its command line.
//
//   SelfProcessReader self(HostRoots{});
//   for (const TaskInfo& t : self.Threads()) use(t.stat.tid, t.name, t.stat.state);
//   if (auto cmdline = self.Cmdline()) use(*cmdline);  // arguments joined with NUL
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host_roots.h"

namespace qv::platform {

// TaskStat is what is read of one thread's stat line. Times are clock ticks.
struct TaskStat {
  int64_t tid = 0;
  std::string comm;
  char state = '?';
  uint64_t utime_ticks = 0;
  uint64_t stime_ticks = 0;
};

// ParseTaskStat reads one /proc/<pid>/task/<tid>/stat line. The command name may itself hold
// blanks and parentheses (it runs to the last ")"). nullopt on a truncated or malformed line.
std::optional<TaskStat> ParseTaskStat(std::string_view line);

// CmdlineFromProc turns the text of /proc/self/cmdline (each argument ended by a NUL) into the
// arguments joined with NUL, with no NUL at the end.
std::string CmdlineFromProc(std::string_view raw);

// TaskInfo is one thread as the reader found it.
struct TaskInfo {
  TaskStat stat;
  // name is the comm file's text without surrounding blanks, or stat's name when that file
  // is missing or blank.
  std::string name;
  // wait_channel is the kernel function the thread sleeps in (wchan), "" when it is not
  // waiting ("0") or the file cannot be read.
  std::string wait_channel;
  // kernel_stack holds the frames of the stack file, one per line, when it can be read and is
  // not empty (usually only as root).
  std::optional<std::vector<std::string>> kernel_stack;
};

// SelfProcessReader reads <proc>/self. Thread-safe.
class SelfProcessReader {
 public:
  explicit SelfProcessReader(HostRoots roots) : roots_(std::move(roots)) {}

  // Threads lists the threads of <proc>/self/task in ascending id order. Entries that are not
  // thread ids, threads that end while being read and damaged stat lines are left out; an
  // unreadable task directory gives none.
  std::vector<TaskInfo> Threads() const;

  // Cmdline reads <proc>/self/cmdline through CmdlineFromProc; nullopt when it cannot be read.
  std::optional<std::string> Cmdline() const;

 private:
  HostRoots roots_;
};

}  // namespace qv::platform
