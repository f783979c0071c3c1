// The shared lifecycle of the background loops, platform detection and the service layer's
// fixed package state. QV_HEAL_AUTO_APPROVE is captured during static initialisation, so a
// value that only a .env file supplies is never seen.
#include "services/lifecycle.h"

#include <re2/re2.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "base/text.h"
#include "logging/logger.h"

namespace qv::services {

void Lifecycle::StopAll() {
  std::call_once(once_, [this] {
    logging::ForDomain("control", "lifecycle").Info("stopping all background subsystems");
    source_.request_stop();
  });
}

Lifecycle& ProcessLifecycle() {
  // Never destroyed: loops that outlive main may still read the token.
  static Lifecycle* lifecycle = new Lifecycle();
  return *lifecycle;
}

std::stop_token SubsystemContext() { return ProcessLifecycle().Context(); }

void StopAllSubsystems() { ProcessLifecycle().StopAll(); }

bool detail::InterruptibleSleepFor(std::stop_token token, std::chrono::nanoseconds d) {
  if (token.stop_requested()) return false;
  if (d <= std::chrono::nanoseconds::zero()) return true;
  // A century stands for "for ever" without overflowing the steady clock.
  if (d > kForever) d = kForever;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  // The predicate never holds: only the period's end or the stop signal ends the wait (a
  // spurious wake-up waits again for the rest of the period).
  cv.wait_for(lock, token, d, [] { return false; });
  return !token.stop_requested();
}

bool IsWSL(const std::string& proc_version) {
  std::ifstream in(proc_version, std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  const std::string lower = base::ToLower(text);
  return lower.find("microsoft") != std::string::npos || lower.find("wsl") != std::string::npos;
}

RuntimePolicy GetRuntimePolicy(const std::string& proc_version) {
  if (IsWSL(proc_version)) return {"WSL", "bypassed"};
  return {"bare-metal", "active"};
}

bool ParseHealAutoApprove(const char* value) {
  return value != nullptr && base::ToLower(value) == "true";
}

namespace {

bool HealAutoApproveValue() {
  static const bool value = ParseHealAutoApprove(std::getenv("QV_HEAL_AUTO_APPROVE"));
  return value;
}

// Forces the read at start-up even if nothing asks before main loads .env.
[[maybe_unused]] const bool g_auto_approve_at_start = HealAutoApproveValue();

}  // namespace

bool HealAutoApprove() { return HealAutoApproveValue(); }

const std::map<std::string, std::string>& SystemdCoreServices() {
  static const auto* services = new std::map<std::string, std::string>{
      {"Quorvelane API", "quorvelane-api"},
      {"Quorvelane Frontend", "quorvelane-frontend"},
      {"Apache2 Web Server", "apache2"},
  };
  return *services;
}

const std::set<std::string, std::less<>>& AllowedServiceActions() {
  static const auto* actions =
      new std::set<std::string, std::less<>>{"start", "stop", "restart", "status"};
  return *actions;
}

const re2::RE2& SafeServiceName() {
  static const auto* pattern = new re2::RE2("^[a-zA-Z0-9][a-zA-Z0-9@._-]{0,63}$");
  return *pattern;
}

}  // namespace qv::services
