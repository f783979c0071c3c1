// The core systemd units, the service actions and the service-name pattern.
#include "services/service_units.h"

#include <re2/re2.h>

namespace qv::services {

// Built once on first use and never freed, so the returned reference stays valid even during
// static destruction at exit.
const std::map<std::string, std::string>& SystemdCoreServices() {
  static const auto* services = new std::map<std::string, std::string>{
      {"Quorvelane API", "quorvelane-api"},
      {"Quorvelane Frontend", "quorvelane-frontend"},
      {"Apache2 Web Server", "apache2"},
  };
  return *services;
}

// The transparent std::less<> lets CheckRequest look up a string_view without building a
// std::string.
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
