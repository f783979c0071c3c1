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
  // True once the child has been started (false when the tool was not found, or the pipe,
  // fork or exec failed: then `error` says why).
  bool started = false;

  bool ok() const { return error.empty(); }
};

// RunOptions are the less common choices of Run.
struct RunOptions {
  // Where the child's stdout and stderr go: kCapture merges them into RunResult::output;
  // kInherit hands it this process's own stdout and stderr (output stays empty).
  enum class Output { kCapture, kInherit };
  Output output = Output::kCapture;
  // "NAME=value" entries laid over the inherited environment for the child only (an entry
  // replaces the inherited variable of the same name).
  std::vector<std::string> extra_env;
};

// LineOptions are the choices of RunLines.
struct LineOptions {
  // The longest line handed over, in bytes without its "\n".
  size_t max_line = 1 << 20;
  // What a longer line does: false hands it over in pieces of max_line bytes; true ends the
  // hand-over there: that line and everything after it are read and dropped, so the child runs
  // on to its end unhindered.
  bool stop_at_long_line = false;
  // True: the child's stderr shares the pipe with its stdout (merged lines); false: /dev/null.
  bool merge_stderr = false;
};

// Run starts argv[0] with the given arguments and waits at most `timeout` for it
// to end. An argv[0] without a "/" is looked up with LookPath in `search_path`,
// a PATH-style list of directories (callers pass the PATH of the moment).
// Safe to call from many threads at once.
RunResult Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
              std::string_view search_path);

// Run with `options`: the same contract, with the child's output and environment as they say.
// With Output::kInherit the time-out still kills the child's whole group.
RunResult Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
              std::string_view search_path, const RunOptions& options);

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

// RunLines with `options` (line cap, what a longer line does, stderr merged or dropped).
RunResult RunLines(const std::vector<std::string>& argv, std::string_view search_path,
                   std::stop_token stop, const std::function<void(std::string_view)>& on_line,
                   const LineOptions& options);

// LookPath finds `name` in `search_path`, a list of directories separated by
// ":", the first match winning: the path of an executable regular file, or
// empty when there is none. Empty and relative entries are skipped. A `name`
// with a "/" is not searched: it is returned when it names an executable file.
std::string LookPath(const std::string& name, std::string_view search_path);

}  // namespace qv::base
