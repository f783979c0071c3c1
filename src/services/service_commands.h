// The service manager, process manager, container and package tool commands that the host
// services run, each as one argv through qv::base::Run: no shell, "--" before operands that
// come from outside wherever the tool accepts it, and a time-out on every command.
//
//   auto r = qv::services::SystemctlIsActive("apache2");
//   bool active = r.ok() && qv::base::TrimSpace(r.output) == "active";
//
// Every function returns the runner's result as it is (merged output, exit code, error text
// such as "exit status 3" or "signal: killed" after a time-out); the caller decides what a
// failure means. All are safe to call from many threads at once. The tools are looked up on
// PATH at every call, so tests put fake scripts first on PATH.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"

namespace qv::services {

// Time limits. The restart commands of recovery have a fixed 30 s; the others are our choice:
// state queries should answer at once, while a start or stop waits for the unit's own
// time-outs (systemd's default is 90 s each way).
inline constexpr std::chrono::milliseconds kStateQueryTimeout = std::chrono::seconds(15);
inline constexpr std::chrono::milliseconds kControlTimeout = std::chrono::seconds(200);
inline constexpr std::chrono::milliseconds kRecoveryTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kPackageQueryTimeout = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kSandboxTimeout = std::chrono::seconds(200);

// SystemctlIsActive runs `systemctl is-active -- UNIT`; active units exit 0 printing "active".
base::RunResult SystemctlIsActive(std::string_view unit,
                                  std::chrono::milliseconds timeout = kStateQueryTimeout);

// SystemctlIsFailed runs `systemctl is-failed -- UNIT`; failed units exit 0 printing "failed".
base::RunResult SystemctlIsFailed(std::string_view unit,
                                  std::chrono::milliseconds timeout = kStateQueryTimeout);

// SystemctlShowActiveEnterTimestamp runs `systemctl show -p ActiveEnterTimestamp -- UNIT`,
// which prints "ActiveEnterTimestamp=Mon 2024-01-15 10:30:00 CET".
base::RunResult SystemctlShowActiveEnterTimestamp(
    std::string_view unit, std::chrono::milliseconds timeout = kStateQueryTimeout);

// SudoSystemctl runs `sudo systemctl ACTION -- UNIT` (a control request). The caller checks
// the action and the unit name first.
base::RunResult SudoSystemctl(std::string_view action, std::string_view unit,
                              std::chrono::milliseconds timeout = kControlTimeout);

// SystemctlRestart runs `systemctl restart -- UNIT` without sudo (recovery).
base::RunResult SystemctlRestart(std::string_view unit,
                                 std::chrono::milliseconds timeout = kRecoveryTimeout);

// PM2Action runs `PM2 ACTION NAME` with the pm2 binary `pm2` (a path, or "pm2" for the one on
// PATH). No "--": the name has passed the service-name pattern, which refuses a leading "-".
base::RunResult PM2Action(std::string_view pm2, std::string_view action, std::string_view name,
                          std::chrono::milliseconds timeout = kControlTimeout);

// PM2Restart runs `PM2 restart NAME` (recovery).
base::RunResult PM2Restart(std::string_view pm2, std::string_view name,
                           std::chrono::milliseconds timeout = kRecoveryTimeout);

// WhichPM2 runs `which pm2`; on success the output is the binary's path.
base::RunResult WhichPM2(std::chrono::milliseconds timeout = kStateQueryTimeout);

// PM2JList runs `PM2 jlist`, whose output is a JSON array of processes.
base::RunResult PM2JList(std::string_view pm2,
                         std::chrono::milliseconds timeout = kStateQueryTimeout);

// DockerRestart runs `docker restart -- NAME` (recovery).
base::RunResult DockerRestart(std::string_view name,
                              std::chrono::milliseconds timeout = kRecoveryTimeout);

// DockerInspect runs `docker inspect --format FORMAT -- NAME`, FORMAT one of
// "{{.State.Status}}", "{{.State.StartedAt}}", "{{.Config.Image}}".
base::RunResult DockerInspect(std::string_view format, std::string_view name,
                              std::chrono::milliseconds timeout = kStateQueryTimeout);

// DpkgQueryVersion runs `dpkg-query -W -f=${Version} -- PKG` (the installed version).
base::RunResult DpkgQueryVersion(std::string_view package,
                                 std::chrono::milliseconds timeout = kStateQueryTimeout);

// AptCachePolicy runs `apt-cache policy -- PKG` (a "Candidate:" line with the version).
base::RunResult AptCachePolicy(std::string_view package,
                               std::chrono::milliseconds timeout = kPackageQueryTimeout);

// GitLsRemoteTags runs `git ls-remote --tags --refs -- URL` (one "refs/tags/NAME" per line),
// with GIT_TERMINAL_PROMPT=0 so that a repository asking for credentials fails at once.
base::RunResult GitLsRemoteTags(std::string_view url,
                                std::chrono::milliseconds timeout = kPackageQueryTimeout);

// RunVersionCommand runs a catalogue package's version command: argv[0] found on PATH, the
// rest its arguments (the catalogue's list as it is; "--" is not added, since the package's own
// tool decides what its arguments mean).
base::RunResult RunVersionCommand(const std::vector<std::string>& argv,
                                  std::chrono::milliseconds timeout = kPackageQueryTimeout);

// RunSandboxHelper runs `bash HELPER ARGS...` for the systemd sandbox helper script.
base::RunResult RunSandboxHelper(std::string_view helper, const std::vector<std::string>& args,
                                 std::chrono::milliseconds timeout = kSandboxTimeout);

}  // namespace qv::services
