// The route rows of the advisors: bandwidth advice and its application to the torrent daemon,
// resource predictions and the metrics history, for the API's route table (api/routes.h).
#pragma once

#include <vector>

#include "api/deps.h"
#include "api/route_row.h"

namespace qv::api {

// AdvisorRoutes returns the advisor rows, all in the admin group, in their registration order.
std::vector<RouteRow> AdvisorRoutes(const Deps& deps);

}  // namespace qv::api
