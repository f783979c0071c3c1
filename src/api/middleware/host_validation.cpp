// Host validation.
#include "api/middleware/host_validation.h"

#include <algorithm>
#include <memory>

#include "base/text.h"
#include "config/settings.h"

namespace qv::api {

// Turns the configured host list into a middleware that refuses requests for other hosts. The list
// is built when the middleware is made and shared, read-only, by the copies of its handler, so
// later changes to the setting have no effect on them.
std::vector<std::string> AllowedHostSet(std::string_view allowed_hosts) {
  if (allowed_hosts.empty()) {
    return {std::string(kPublicAPIHost), "localhost:8080", "127.0.0.1:8080"};
  }
  std::vector<std::string> hosts;
  for (const auto& item : base::Split(allowed_hosts, ",")) {
    hosts.emplace_back(base::TrimSpace(item));
  }
  return hosts;
}

http::HandlerFunc HostValidationMiddleware() {
  auto hosts =
      std::make_shared<const std::vector<std::string>>(AllowedHostSet(config::AllowedHosts()));
  return [hosts](http::Context& c) {
    if (hosts->empty()) return;
    const std::string host = c.Host();
    if (std::find(hosts->begin(), hosts->end(), host) == hosts->end()) c.AbortWithStatus(400);
  };
}

}  // namespace qv::api
