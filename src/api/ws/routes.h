// The route rows of the WebSocket hub feature, for the API's route table (api/routes.h).
#pragma once

#include <vector>

#include "api/deps.h"
#include "api/route_row.h"

namespace qv::api {

// WSRoutes returns the WebSocket hub rows, in the order they are registered within each group.
std::vector<RouteRow> WSRoutes(const Deps& deps);

}  // namespace qv::api
