// The CSRF token route.
#include "api/middleware/routes.h"

#include "api/middleware/csrf.h"

namespace qv::api {

std::vector<RouteRow> CSRFRoutes(const Deps& /*deps*/) {
  // clang-format off
  return {
      {RouteGroup::kPublic, "GET", "/csrf-token", issueCSRFToken,
       {"Auth", "Issue a CSRF token (also set as the csrf_token cookie)"}},
  };
  // clang-format on
}

}  // namespace qv::api
