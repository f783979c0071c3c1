// The state of one systemd unit and the control of managed services through systemd (via sudo)
// or the process manager pm2.
//
//   auto info = qv::services::GetServiceInfo("apache2");    // {"running", "3d 4h", "-"}
//   if (auto ok = qv::services::ControlService("apache2", "restart"); !ok) {
//     reply 500 with ok.error().message;
//   }
//
// A request is checked for its action and the name's form only (any unit the administrator
// names may be controlled), and every check runs before any command, so a refused request runs
// nothing. No shared state: all functions may run in many threads at once, and
// commands on the same unit may then overlap.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace qv::services {

// ServiceInfo is what the service list shows of one unit.
struct ServiceInfo {
  std::string status;   // "running", "stopped" or "error"
  std::string uptime;   // FormatUptime of the unit's ActiveEnterTimestamp, or "-"
  std::string version;  // always "-"
  bool operator==(const ServiceInfo&) const = default;
};

// GetServiceInfo reads a unit's state: "running" when `systemctl is-active` exits 0 printing
// "active" (and "stopped" when it exits 0 printing anything else); otherwise "error" when
// `systemctl is-failed` exits 0 printing "failed", else "stopped". A running unit's uptime comes
// from its ActiveEnterTimestamp; every other outcome gives "-". A command that cannot run or
// times out counts as a non-zero exit. Never fails.
ServiceInfo GetServiceInfo(std::string_view unit);

enum class ControlErrorKind {
  kDisallowedAction,  // "disallowed action: ACTION"
  kInvalidName,       // "invalid service name format: \"NAME\""
  kToolMissing,       // "pm2 binary not found"
  kCommandFailed,     // the runner's error: "exit status 1", "signal: killed", ...
};

// ControlError says why a control request failed; `message` may be shown to the caller.
struct ControlError {
  ControlErrorKind kind;
  std::string message;
};

// validateServiceName accepts a name that matches SafeServiceName() whole, else returns
// kInvalidName with "invalid service name format: %q".
[[nodiscard]] std::expected<void, ControlError> validateServiceName(std::string_view name);

// findPM2Binary returns the pm2 program's path, first hit winning: the host-path candidates
// (each a file-name pattern; the first existing match in lexical order), the output of
// `which pm2`, a search of PATH; "" when none is found.
std::string findPM2Binary();

// ControlService runs `sudo systemctl ACTION -- UNIT` for an action among
// AllowedServiceActions() and a managed unit whose name passes validateServiceName. Logs
// "systemctl executing", then "systemctl action succeeded" or (ERROR, with the command's
// output) "systemctl action failed".
[[nodiscard]] std::expected<void, ControlError> ControlService(std::string_view unit,
                                                               std::string_view action);

// ControlPM2Service runs `PM2 ACTION PROCESS` with the binary findPM2Binary finds, after the
// same checks as ControlService; "pm2 binary not found" when there is none. Logs "PM2
// executing", then "PM2 action succeeded" or (ERROR) "PM2 action failed".
[[nodiscard]] std::expected<void, ControlError> ControlPM2Service(std::string_view process,
                                                                  std::string_view action);

}  // namespace qv::services
