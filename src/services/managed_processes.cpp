// pm2 and docker service state.
#include "services/managed_processes.h"

#include <nlohmann/json.hpp>

#include "base/rfc3339.h"
#include "base/text.h"
#include "logging/logger.h"
#include "services/service_commands.h"
#include "services/service_uptime.h"

namespace qv::services {
namespace {

// Member reads in the decoder's strict sense: absent is the zero value, present must have the
// right type.
template <typename T>
bool Read(const nlohmann::json& obj, const char* key, T& out, std::string& error) {
  // A null value counts as absent, so `out` keeps the value it had before the call.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    // The comma operator stores the message and then yields false, so the caller finds the reason
    // in `error`.
    if (!it->is_string()) return error = std::string("field ") + key + " is not a string", false;
    out = it->get<std::string>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (!it->is_number()) return error = std::string("field ") + key + " is not a number", false;
    out = it->get<double>();
  } else {
    // A number written with a fraction, such as 12.0, is refused here too, since the parser stores
    // it as a floating-point value.
    if (!it->is_number_integer()) {
      return error = std::string("field ") + key + " is not an integer", false;
    }
    out = it->get<int64_t>();
  }
  return true;
}

// Sets `out` before any return, so the pointer can be dereferenced even when the member is
// missing. A missing "pm2_env" then reads as an empty object, and each later Read on it leaves its
// field at zero.
bool ReadObject(const nlohmann::json& obj, const char* key, const nlohmann::json*& out,
                std::string& error) {
  // Static, because the caller goes on using the pointer after this function has returned.
  static const nlohmann::json kEmpty = nlohmann::json::object();
  out = &kEmpty;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_object()) return error = std::string("field ") + key + " is not an object", false;
  // Points into the parsed document, so it is valid only while that document lives.
  out = &*it;
  return true;
}

}  // namespace

std::expected<PM2ProcessMap, std::string> ParsePM2JList(std::string_view text) {
  // With exceptions turned off, bad text gives a discarded value, tested on the next line.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::unexpected("invalid JSON");
  if (!doc.is_array()) return std::unexpected("not a JSON array");
  PM2ProcessMap out;
  std::string error;
  for (const auto& entry : doc) {
    if (!entry.is_object()) return std::unexpected("an entry is not an object");
    PM2Process p;
    const nlohmann::json* env = nullptr;
    const nlohmann::json* monit = nullptr;
    // The order matters: ReadObject must set `env` and `monit` before they are dereferenced. The
    // chain stops at the first failure, so `error` names that field, and one bad field rejects the
    // whole list.
    if (!Read(entry, "name", p.name, error) || !Read(entry, "pid", p.pid, error) ||
        !ReadObject(entry, "pm2_env", env, error) || !ReadObject(entry, "monit", monit, error) ||
        !Read(*env, "status", p.status, error) || !Read(*env, "pm_uptime", p.pm_uptime, error) ||
        !Read(*env, "version", p.version, error) ||
        !Read(*env, "instances", p.instances, error) ||
        !Read(*monit, "memory", p.memory, error) || !Read(*monit, "cpu", p.cpu, error)) {
      return std::unexpected(error);
    }
    // The key is copied from `p.name` before the move assignment empties `p`.
    out[p.name] = std::move(p);
  }
  return out;
}

PM2ProcessMap GetPM2Services() {
  const auto& log = logging::Default();
  const std::string pm2 = findPM2Binary();
  if (pm2.empty()) {
    log.Warn("pm2 binary not found");
    return {};
  }
  base::RunResult r = PM2JList(pm2);
  if (!r.ok()) {
    log.Error("PM2: failed to query jlist", {{"path", pm2}, {"error", r.error}});
    return {};
  }
  auto processes = ParsePM2JList(r.output);
  if (!processes) {
    log.Error("PM2: failed to parse output", {{"error", processes.error()}});
    return {};
  }
  log.Info("PM2 processes discovered", {{"count", processes->size()}});
  return std::move(*processes);
}

ServiceInfo GetPM2ServiceInfo(const PM2ProcessMap& processes, std::string_view name,
                              std::chrono::system_clock::time_point now) {
  auto it = processes.find(std::string(name));
  // Looking up with find leaves the map unchanged for an unlisted name.
  if (it == processes.end()) return {"stopped", "-", "-"};
  const PM2Process& p = it->second;
  ServiceInfo info;
  info.status = p.status == "online"    ? "running"
                : p.status == "errored" ? "error"
                                        : p.status;
  info.uptime = "-";
  // Zero is what a missing pm_uptime reads as, so it must not be taken for a start in 1970.
  if (info.status == "running" && p.pm_uptime > 0) {
    // The clock counts nanoseconds in 64 bits, so a start time past about the year 2262 is
    // not a time point: measured in milliseconds instead, the difference held at the range.
    constexpr int64_t kMaxMillis = std::chrono::nanoseconds::max().count() / 1'000'000;
    std::chrono::nanoseconds up;
    if (p.pm_uptime <= kMaxMillis) {
      up = now - std::chrono::system_clock::time_point(std::chrono::milliseconds(p.pm_uptime));
    } else {
      const int64_t now_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
      const int64_t diff = now_ms - p.pm_uptime;  // both positive: cannot overflow
      // Here the start lies beyond the clock's range, so `diff` is negative and only the lower end
      // needs a limit. With now_ms 1,700,000,000,000 and a start of 20,000,000,000,000, `diff` is
      // -18,300,000,000,000, below -9,223,372,036,854, and becomes the minimum.
      up = diff < -kMaxMillis ? std::chrono::nanoseconds::min()
                              : std::chrono::nanoseconds(std::chrono::milliseconds(diff));
    }
    info.uptime = FormatDuration(up);
  }
  info.version = p.version.empty() ? "-" : p.version;
  return info;
}

std::string DockerStatusFrom(std::string_view output) {
  const std::string s(base::TrimSpace(output));
  if (s == "dead" || s == "exited") return "stopped";
  if (s == "restarting") return "error";
  return s;
}

// For example, "nginx:1.25" followed by a newline gives "1.25", and "webapp" gives "latest".
std::string DockerImageVersion(std::string_view image) {
  const std::string_view s = base::TrimSpace(image);
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos) return "latest";
  return std::string(s.substr(colon + 1));
}

ServiceInfo GetDockerServiceInfo(std::string_view container) {
  const ServiceInfo stopped{"stopped", "-", "-"};
  if (GetServiceInfo("docker").status != "running") return stopped;
  base::RunResult state = DockerInspect("{{.State.Status}}", container);
  // Only a failed state query makes the container read as stopped; if a later query fails, just
  // its own figure stays "-".
  if (!state.ok()) return stopped;
  ServiceInfo info;
  info.status = DockerStatusFrom(state.output);
  info.uptime = "-";
  if (info.status == "running") {
    base::RunResult started = DockerInspect("{{.State.StartedAt}}", container);
    if (started.ok()) {
      if (auto t = base::ParseRFC3339(base::TrimSpace(started.output))) {
        info.uptime = FormatDuration(std::chrono::system_clock::now() - t->time);
      }
    }
  }
  // Asked whatever the state is, so a stopped container still shows its version.
  base::RunResult image = DockerInspect("{{.Config.Image}}", container);
  info.version = image.ok() ? DockerImageVersion(image.output) : "-";
  return info;
}

}  // namespace qv::services
