// The audit-log route.
#include "api/audit/routes.h"

#include "api/audit/audit_handlers.h"

namespace qv::api {

std::vector<RouteRow> AuditRoutes(const Deps& deps) {
  // clang-format off
  return {
      {RouteGroup::kAdmin, "GET", "/audit-log", MakeGetAuditLog(deps),
       {"System", "Page through the admin audit trail, newest first"}},
  };
  // clang-format on
}

}  // namespace qv::api
