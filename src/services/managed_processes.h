// The state of services run by the process manager pm2 or by docker, as quorvelane-alt lists
// them (its API and front end run under pm2, container packages under docker). Built in both
// programs; only the other program's service list calls it.
//
//   auto processes = qv::services::GetPM2Services();        // `pm2 jlist`, keyed by name
//   auto api = qv::services::GetPM2ServiceInfo(processes, "quorvelane-api", now);
//   auto web = qv::services::GetDockerServiceInfo("webapp");  // {"running", "2h 0m", "1.25"}
//
// Never fails: a missing tool or an unreadable answer reads as stopped with "-" figures.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "services/service_control.h"

namespace qv::services {

// PM2Process is one entry of `pm2 jlist` (other keys are ignored; missing ones read 0 or "").
struct PM2Process {
  std::string name;
  int64_t pid = 0;
  std::string status;      // pm2_env.status
  int64_t pm_uptime = 0;   // pm2_env.pm_uptime, milliseconds since 1970
  std::string version;     // pm2_env.version
  int64_t instances = 0;   // pm2_env.instances
  int64_t memory = 0;      // monit.memory
  double cpu = 0;          // monit.cpu
};

using PM2ProcessMap = std::map<std::string, PM2Process>;

// ParsePM2JList decodes `pm2 jlist` output: a JSON array of processes, a later entry of one
// name replacing an earlier one. A member of the wrong type is a decoding error, as is
// anything but an array of objects.
[[nodiscard]] std::expected<PM2ProcessMap, std::string> ParsePM2JList(std::string_view text);

// GetPM2Services runs `pm2 jlist` with the binary findPM2Binary finds. Logs WARN "pm2 binary
// not found", ERROR "PM2: failed to query jlist" (path, error) or ERROR "PM2: failed to parse
// output" (error) and returns an empty map on those; else INFO "PM2 processes discovered"
// (count).
PM2ProcessMap GetPM2Services();

// GetPM2ServiceInfo is one process's entry: ("stopped", "-", "-") when it is not listed;
// status "online" → "running", "errored" → "error", others as they are; uptime
// FormatDuration(now − pm_uptime) when running with a positive pm_uptime, else "-"; version as
// listed, "-" when empty.
ServiceInfo GetPM2ServiceInfo(const PM2ProcessMap& processes, std::string_view name,
                              std::chrono::system_clock::time_point now);

// DockerStatusFrom maps `docker inspect --format {{.State.Status}}` output (trimmed): "dead"
// and "exited" → "stopped", "running" → "running", "restarting" → "error", others as they are.
std::string DockerStatusFrom(std::string_view output);

// DockerImageVersion is the tag of an image reference (`{{.Config.Image}}`, trimmed):
// everything after the first ":" (so "host:5000/app" gives "5000/app"), "latest" without one.
std::string DockerImageVersion(std::string_view image);

// GetDockerServiceInfo reads one container: ("stopped", "-", "-") unless the docker unit runs
// and `docker inspect` answers; uptime from {{.State.StartedAt}} for a running container,
// version from its image.
ServiceInfo GetDockerServiceInfo(std::string_view container);

}  // namespace qv::services
