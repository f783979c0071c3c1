// The argv of each service, process-manager, container and package tool command.
#include "services/service_commands.h"

#include "config/settings.h"

namespace qv::services {

namespace {

// Builds one argument vector per tool command and hands it to RunTool, which adds the current
// search path and passes the runner's result back untouched. S copies each view into a string the
// vector can own. Since no shell reads the vector, an argument with spaces or quotes reaches the
// tool as one piece. The functions keep no state between calls.
std::string S(std::string_view v) { return std::string(v); }

// RunTool runs `argv`, finding the tool on PATH as it is at this call.
base::RunResult RunTool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                        const base::RunOptions& options = {}) {
  return base::Run(argv, timeout, config::ToolSearchPath(), options);
}

}  // namespace

base::RunResult SystemctlIsActive(std::string_view unit, std::chrono::milliseconds timeout) {
  // An inactive unit makes systemctl exit non-zero, so a result that is not ok can be an ordinary
  // answer, with the state in the output.
  return RunTool({"systemctl", "is-active", "--", S(unit)}, timeout);
}

base::RunResult SystemctlIsFailed(std::string_view unit, std::chrono::milliseconds timeout) {
  // The exit code reads the other way round here: ok means that the unit has failed, and a healthy
  // unit gives a non-zero exit.
  return RunTool({"systemctl", "is-failed", "--", S(unit)}, timeout);
}

base::RunResult SystemctlShowActiveEnterTimestamp(std::string_view unit,
                                                  std::chrono::milliseconds timeout) {
  return RunTool({"systemctl", "show", "-p", "ActiveEnterTimestamp", "--", S(unit)}, timeout);
}

base::RunResult SudoSystemctl(std::string_view action, std::string_view unit,
                              std::chrono::milliseconds timeout) {
  // The action stands before "--", so systemctl would read one with a leading dash as an option.
  return RunTool({"sudo", "systemctl", S(action), "--", S(unit)}, timeout);
}

base::RunResult SystemctlRestart(std::string_view unit, std::chrono::milliseconds timeout) {
  // restart also starts a unit that is stopped. systemctl waits for the job to finish, so the
  // limit covers stopping and starting together.
  return RunTool({"systemctl", "restart", "--", S(unit)}, timeout);
}

base::RunResult PM2Action(std::string_view pm2, std::string_view action, std::string_view name,
                          std::chrono::milliseconds timeout) {
  return RunTool({S(pm2), S(action), S(name)}, timeout);
}

base::RunResult PM2Restart(std::string_view pm2, std::string_view name,
                           std::chrono::milliseconds timeout) {
  return RunTool({S(pm2), "restart", S(name)}, timeout);
}

base::RunResult WhichPM2(std::chrono::milliseconds timeout) {
  return RunTool({"which", "pm2"}, timeout);
}

base::RunResult PM2JList(std::string_view pm2, std::chrono::milliseconds timeout) {
  return RunTool({S(pm2), "jlist"}, timeout);
}

base::RunResult DockerRestart(std::string_view name, std::chrono::milliseconds timeout) {
  return RunTool({"docker", "restart", "--", S(name)}, timeout);
}

base::RunResult DockerInspect(std::string_view format, std::string_view name,
                              std::chrono::milliseconds timeout) {
  // The template's braces need no quoting, as Docker itself expands them.
  return RunTool({"docker", "inspect", "--format", S(format), "--", S(name)}, timeout);
}

base::RunResult DpkgQueryVersion(std::string_view package, std::chrono::milliseconds timeout) {
  // ${Version} is expanded by dpkg-query, not by a shell. The format has no newline, so the output
  // ends right after the version.
  return RunTool({"dpkg-query", "-W", "-f=${Version}", "--", S(package)}, timeout);
}

base::RunResult AptCachePolicy(std::string_view package, std::chrono::milliseconds timeout) {
  // This reads the local package index, so the candidate is only as recent as the last index
  // update.
  return RunTool({"apt-cache", "policy", "--", S(package)}, timeout);
}

base::RunResult GitLsRemoteTags(std::string_view url, std::chrono::milliseconds timeout) {
  // Never wait for credentials on a terminal: a repository that wants them fails instead.
  base::RunOptions options;
  options.extra_env = {"GIT_TERMINAL_PROMPT=0"};
  // --refs leaves out the peeled "^{}" entries, so an annotated tag is listed once.
  return RunTool({"git", "ls-remote", "--tags", "--refs", "--", S(url)}, timeout, options);
}

base::RunResult RunVersionCommand(const std::vector<std::string>& argv,
                                  std::chrono::milliseconds timeout) {
  // An empty command reaches the runner, which refuses it ("exec: no command").
  return RunTool(argv, timeout);
}

base::RunResult RunSandboxHelper(std::string_view helper, const std::vector<std::string>& args,
                                 std::chrono::milliseconds timeout) {
  // Starting the helper through bash means that its file needs to be readable but not executable.
  std::vector<std::string> argv{"bash", S(helper)};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunTool(argv, timeout);
}

}  // namespace qv::services
