// The route rows of the service listing and control feature, for the API's route table
// (api/routes.h).
#pragma once

#include <vector>

#include "api/deps.h"
#include "api/route_row.h"

namespace qv::api {

// ServicesRoutes returns the service listing and control rows, in the order they are registered
// within each group.
std::vector<RouteRow> ServicesRoutes(const Deps& deps);

}  // namespace qv::api
