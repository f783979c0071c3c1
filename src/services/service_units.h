// The service layer's fixed vocabulary: the core systemd units, the service actions and the
// pattern every unit or process name must match.
#pragma once

#include <map>
#include <set>
#include <string>

namespace re2 {
class RE2;
}

namespace qv::services {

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
