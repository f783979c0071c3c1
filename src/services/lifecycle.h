// The host services' shared lifecycle (one stop signal for every background loop), the
// platform detection with the runtime policy derived from it, and the fixed package state that
// the service layer reads: the automatic-approval switch, the core systemd units, the service
// actions and the service-name pattern.
//
//   while (!token.stop_requested()) {
//     RunOneTick();
//     if (!qv::services::InterruptibleSleep(token, period)) break;  // stopped
//   }
//   log.Info("loop stopped");
//
// Design note: the lifecycle is a std::stop_source. Every loop waits with InterruptibleSleep,
// which blocks on a condition variable that a stop callback notifies, so one request_stop wakes
// every waiting loop at once, whatever its period. The stop runs once (std::call_once); later
// calls return after the first has finished. Nothing waits for the loops to end: the entry
// function gives them a short grace period. The process-wide instance is ProcessLifecycle();
// tests build their own Lifecycle so that stopping it leaves the process's alone.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

namespace re2 {
class RE2;
}

namespace qv::services {

// Lifecycle is one cancellable context for a set of background loops. Thread-safe.
class Lifecycle {
 public:
  Lifecycle() = default;
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Context returns the token whose stop signal the loops wait on.
  std::stop_token Context() const { return source_.get_token(); }

  // StopAll signals stop once: the first call logs "stopping all background subsystems"
  // (domain "control", component "lifecycle") and wakes every waiter; later calls, from any
  // thread, return once the first has finished and log nothing.
  void StopAll();

  // Stopped tells whether StopAll has run.
  bool Stopped() const { return source_.stop_requested(); }

 private:
  std::stop_source source_;
  std::once_flag once_;
};

// ProcessLifecycle returns the process-wide lifecycle; it is never restarted.
Lifecycle& ProcessLifecycle();

// SubsystemContext returns the process-wide lifecycle's token. A loop started after the stop
// sees the signal at once.
std::stop_token SubsystemContext();

// StopAllSubsystems stops the process-wide lifecycle (see Lifecycle::StopAll). The entry
// function calls it after the HTTP server has stopped; any number of calls is safe.
void StopAllSubsystems();

// InterruptibleSleep waits `d` or until `token` is stopped, whichever comes first. Returns
// true when the whole period passed, false when the stop signal came (also when it had come
// before the call). A negative period does not wait.
// Any duration type is accepted; periods beyond a century are cut to a century before they are
// converted, so even std::chrono::hours::max() cannot overflow into a short wait.
template <typename Rep, typename Period>
bool InterruptibleSleep(std::stop_token token, std::chrono::duration<Rep, Period> d);

namespace detail {
inline constexpr std::chrono::hours kForever{24 * 365 * 100};
bool InterruptibleSleepFor(std::stop_token token, std::chrono::nanoseconds d);
}  // namespace detail

template <typename Rep, typename Period>
bool InterruptibleSleep(std::stop_token token, std::chrono::duration<Rep, Period> d) {
  using D = std::chrono::duration<Rep, Period>;
  const D forever = std::chrono::duration_cast<D>(detail::kForever);
  if (d > forever) d = forever;
  if (d < D::zero()) d = D::zero();
  return detail::InterruptibleSleepFor(std::move(token),
                                       std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// kProcVersionPath is the kernel description read by IsWSL.
inline constexpr std::string_view kProcVersionPath = "/proc/version";

// IsWSL tells whether the program runs under the Windows Subsystem for Linux: the file at
// `proc_version` mentions "microsoft" or "wsl" in any letter case. An unreadable file means no.
// Read afresh on every call.
bool IsWSL(const std::string& proc_version = std::string(kProcVersionPath));

// RuntimePolicy is the platform type and the state of the systemd sandbox on it.
struct RuntimePolicy {
  std::string type;     // "WSL" or "bare-metal"
  std::string sandbox;  // "bypassed" or "active"
};

// GetRuntimePolicy returns {"WSL", "bypassed"} under WSL, else {"bare-metal", "active"}.
RuntimePolicy GetRuntimePolicy(const std::string& proc_version = std::string(kProcVersionPath));

// ParseHealAutoApprove reads a QV_HEAL_AUTO_APPROVE value: true only for "true" in any letter
// case; null (unset), "", "1", "yes" and everything else are false.
bool ParseHealAutoApprove(const char* value);

// HealAutoApprove is QV_HEAL_AUTO_APPROVE as the process environment held it when the program
// started (read during static initialisation, before main loads any .env file); later changes
// of the environment are not seen.
bool HealAutoApprove();

// SystemdCoreServices maps the display name of each core unit to its systemd unit:
// "Apache2 Web Server" → "apache2", "Quorvelane API" → "quorvelane-api",
// "Quorvelane Frontend" → "quorvelane-frontend".
const std::map<std::string, std::string>& SystemdCoreServices();

// AllowedServiceActions is the set of actions the service layer carries out: "start", "stop",
// "restart", "status".
const std::set<std::string, std::less<>>& AllowedServiceActions();

// SafeServiceName is the pattern a unit or process name must match whole:
// ^[a-zA-Z0-9][a-zA-Z0-9@._-]{0,63}$ (1 to 64 characters, no leading "-").
const re2::RE2& SafeServiceName();

}  // namespace qv::services
