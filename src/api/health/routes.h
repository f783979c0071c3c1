// The route rows of the health probes, at the server root (api/routes.h).
#pragma once

#include <vector>

#include "api/deps.h"
#include "api/route_row.h"

namespace qv::api {

// HealthRootRoutes returns /health, /health/live and /health/ready.
std::vector<RouteRow> HealthRootRoutes(const Deps& deps);

}  // namespace qv::api
