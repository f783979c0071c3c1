// Runs system tools: an argv vector, never a shell string.
//
// The child gets stdin from /dev/null, its stdout and stderr merged into one
// captured text, and its own process group, so that a time-out kills the tool
// and everything it started (a grandchild that keeps the pipe open included).
// PATH is looked up on every call, so tests can put fake tools first on PATH.
#pragma once

#include <chrono>
#include <string>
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

// Run starts argv[0] (looked up on PATH unless it contains a "/") with the
// given arguments and waits at most `timeout` for it to end. Safe to call from
// many threads at once.
RunResult Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// LookPath finds `name` on the current PATH the way Run does; empty when absent.
std::string LookPath(const std::string& name);

}  // namespace qv::base
