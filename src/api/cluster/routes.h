// The route rows of the cluster endpoints, for the API's route table (api/routes.h).
#pragma once

#include <vector>

#include "api/deps.h"
#include "api/route_row.h"

namespace qv::api {

// ClusterRoutes returns the four cluster rows (admin group).
std::vector<RouteRow> ClusterRoutes(const Deps& deps);

}  // namespace qv::api
