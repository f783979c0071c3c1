// The route row of the audit-log endpoint, for the API's route table (api/routes.h).
#pragma once

#include <vector>

#include "api/deps.h"
#include "api/route_row.h"

namespace qv::api {

// AuditRoutes returns the audit-log row (admin group).
std::vector<RouteRow> AuditRoutes(const Deps& deps);

}  // namespace qv::api
