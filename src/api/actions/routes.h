// The route rows of the action-gate approval API, for the API's route table (api/routes.h).
#pragma once

#include <vector>

#include "api/deps.h"
#include "api/route_row.h"

namespace qv::api {

// ActionsRoutes returns the approval rows (all in the admin group), in registration order.
std::vector<RouteRow> ActionsRoutes(const Deps& deps);

}  // namespace qv::api
