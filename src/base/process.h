// Runs system tools: an argv vector, never a shell string.
//
// The child gets stdin from /dev/null, its stdout and stderr merged into one
// captured text, and its own process group, so that a time-out kills the tool
// and everything it started (a grandchild that keeps the pipe open included).
// The directories searched for a tool are the caller's, given on every call; the runner never
// reads the environment itself (the child inherits it unchanged).
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qv::base {

struct RunResult {
  // Merged stdout and stderr, as far as the child wrote them.
  std::string output;
  // Exit code when the child exited normally; -1 otherwise.
  int exit_code = -1;
  // True when the child was killed because the time-out ran out.
  bool timed_out = false;
  // Empty on exit status 0. Otherwise the failure's text: "exit status N",
  // "signal: killed" (time-out or SIGKILL), "signal: <name>", or the reason the
  // tool could not be started, such as `exec: "pm2": executable file not found
  // in $PATH`.
  std::string error;

  bool ok() const { return error.empty(); }
};

// Run starts argv[0] with the given arguments and waits at most `timeout` for it
// to end. An argv[0] without a "/" is looked up with LookPath in `search_path`,
// a PATH-style list of directories (callers pass the PATH of the moment).
// Safe to call from many threads at once.
RunResult Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
              std::string_view search_path);

// RunLines starts argv[0] like Run, without a time-out, and hands every line the child writes
// on its stdout to `on_line` as it arrives (without the "\n"; a last line without one is handed
// over at the end; a line longer than `max_line` bytes is handed over in pieces of that size).
// The child's stderr goes to /dev/null. It returns when the child has exited and its stdout has
// reached end-of-file, or as soon as `stop` is requested: then the child's whole process group
// gets SIGKILL (so does the group of a child that exits while a grandchild keeps the pipe
// open) and the child is reaped. The result carries no output; `error` as for Run ("signal:
// killed" after a stop). `on_line` runs in the calling thread. The child is bound to the
// calling thread: should that thread end (the server killed, say) while the child runs, the
// child gets SIGKILL.
RunResult RunLines(const std::vector<std::string>& argv, std::string_view search_path,
                   std::stop_token stop, const std::function<void(std::string_view)>& on_line,
                   size_t max_line = 1 << 20);

// LookPath finds `name` in `search_path`, a list of directories separated by
// ":", the first match winning: the path of an executable regular file, or
// empty when there is none. Empty and relative entries are skipped. A `name`
// with a "/" is not searched: it is returned when it names an executable file.
std::string LookPath(const std::string& name, std::string_view search_path);

}  // namespace qv::base
