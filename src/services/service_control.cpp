// Unit state reading and the control of managed services through systemd or pm2.
#include "services/service_control.h"

#include <glob.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "base/process.h"
#include "base/text.h"
#include "config/settings.h"
#include "logging/logger.h"
#include "services/lifecycle.h"
#include "services/service_commands.h"
#include "services/service_host_paths.h"
#include "services/service_units.h"
#include "services/service_uptime.h"

namespace qv::services {

namespace {

// GetServiceInfo checks for this property name before cutting it off, so "ActiveEnterTimestamp=Mon
// 2024-01-15 10:30:00 CET" leaves just the date text for FormatUptime.
constexpr std::string_view kTimestampPrefix = "ActiveEnterTimestamp=";

bool Exists(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link whose target is gone counts as absent even where glob
  // lists it.
  return stat(path.c_str(), &st) == 0;
}

// GlobSorted expands a file-name pattern into its matches in byte order.
std::vector<std::string> GlobSorted(const std::string& pattern) {
  std::vector<std::string> out;
  // Zeroed first, so the globfree below has a well-defined structure to release even when glob
  // fails or matches nothing.
  glob_t g{};
  if (glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  globfree(&g);
  // Plain byte order, not version order: a directory "v18.0.0" sorts before "v9.0.0" because '1'
  // is less than '9', and findPM2Binary takes the first existing match.
  std::sort(out.begin(), out.end());
  return out;
}

ControlError Err(ControlErrorKind kind, std::string message) {
  return ControlError{kind, std::move(message)};
}

// CheckRequest runs the checks shared by both managers: the action and the name's form. Any
// unit or process of that form may be controlled (the route is for administrators); the name
// always goes after "--", so it can never be read as an option.
std::expected<void, ControlError> CheckRequest(std::string_view name, std::string_view action) {
  if (!AllowedServiceActions().contains(action)) {
    return std::unexpected(
        Err(ControlErrorKind::kDisallowedAction, "disallowed action: " + std::string(action)));
  }
  return validateServiceName(name);
}

}  // namespace

ServiceInfo GetServiceInfo(std::string_view unit) {
  ServiceInfo info{"stopped", "-", "-"};
  auto active = SystemctlIsActive(unit);
  if (active.ok()) {
    info.status = base::TrimSpace(active.output) == "active" ? "running" : "stopped";
  } else {
    // A failed unit also makes is-active exit non-zero, so this second query is what tells "error"
    // from "stopped".
    auto failed = SystemctlIsFailed(unit);
    if (failed.ok() && base::TrimSpace(failed.output) == "failed") info.status = "error";
  }
  // From here on the status is settled; each later return can only leave the uptime at "-".
  if (info.status != "running") return info;

  auto show = SystemctlShowActiveEnterTimestamp(unit);
  if (!show.ok()) return info;
  // The view points into show.output, so `show` must stay alive until FormatUptime has built its
  // string.
  std::string_view text = base::TrimSpace(show.output);
  if (!text.starts_with(kTimestampPrefix)) return info;
  text.remove_prefix(kTimestampPrefix.size());
  // FormatUptime hands back text it cannot read unchanged, so an empty value would replace the "-"
  // with a blank.
  if (!text.empty()) info.uptime = FormatUptime(text);
  return info;
}

std::expected<void, ControlError> validateServiceName(std::string_view name) {
  if (!RE2::FullMatch(name, SafeServiceName())) {
    return std::unexpected(
        Err(ControlErrorKind::kInvalidName, "invalid service name format: " + base::Quote(name)));
  }
  return {};
}

std::string findPM2Binary() {
  for (const auto& pattern : GetServiceHostPaths().pm2_candidates) {
    for (const auto& match : GlobSorted(pattern)) {
      // The order of the patterns outranks the order of the matches: a hit for an earlier pattern
      // ends the search before later ones are expanded.
      if (Exists(match)) return match;
    }
  }
  auto which = WhichPM2();
  if (which.ok()) {
    std::string_view path = base::TrimSpace(which.output);
    if (!path.empty()) return std::string(path);
  }
  // The last resort's result is returned as it is, so callers must test for an empty path, as
  // ControlPM2Service does.
  return base::LookPath("pm2", config::ToolSearchPath());
}

std::expected<void, ControlError> ControlService(std::string_view unit, std::string_view action) {
  if (auto ok = CheckRequest(unit, action); !ok) return ok;
  const auto& log = logging::Default();
  log.Info("systemctl executing", {{"action", action}, {"service", unit}});
  auto run = SudoSystemctl(action, unit);
  if (!run.ok()) {
    log.Error(
        "systemctl action failed",
        {{"action", action}, {"service", unit}, {"error", run.error}, {"output", run.output}});
    // The caller gets the runner's error alone; the command's output goes to the log entry above.
    return std::unexpected(Err(ControlErrorKind::kCommandFailed, run.error));
  }
  log.Info("systemctl action succeeded", {{"action", action}, {"service", unit}});
  return {};
}

std::expected<void, ControlError> ControlPM2Service(std::string_view process,
                                                    std::string_view action) {
  // Checked before the lookup because findPM2Binary may itself run `which`, and a refused request
  // must run nothing.
  if (auto ok = CheckRequest(process, action); !ok) return ok;
  // Looked up again on each request, so a pm2 installed or moved meanwhile is found without a
  // restart.
  const std::string pm2 = findPM2Binary();
  if (pm2.empty())
    return std::unexpected(Err(ControlErrorKind::kToolMissing, "pm2 binary not found"));
  const auto& log = logging::Default();
  log.Info("PM2 executing", {{"action", action}, {"process", process}});
  auto run = PM2Action(pm2, action, process);
  if (!run.ok()) {
    log.Error(
        "PM2 action failed",
        {{"action", action}, {"process", process}, {"error", run.error}, {"output", run.output}});
    return std::unexpected(Err(ControlErrorKind::kCommandFailed, run.error));
  }
  log.Info("PM2 action succeeded", {{"action", action}, {"process", process}});
  return {};
}

}  // namespace qv::services
