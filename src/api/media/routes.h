// The route rows of the media metadata endpoints, for the API's route table (api/routes.h).
#pragma once

#include <vector>

#include "api/deps.h"
#include "api/route_row.h"

namespace qv::api {

// MediaRoutes returns the media metadata rows, all in the admin group.
std::vector<RouteRow> MediaRoutes(const Deps& deps);

}  // namespace qv::api
