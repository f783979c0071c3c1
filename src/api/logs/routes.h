// The route rows of the log endpoints and the live log stream, for the API's route table
// (api/routes.h).
#pragma once

#include <vector>

#include "api/deps.h"
#include "api/route_row.h"

namespace qv::api {

// LogsRoutes returns the live stream row (auth group) and the query, sources and bookmark rows
// (admin group), in registration order. The stream's filter wait is the production one unless
// QV_LOG_FILTER_WAIT shortens it (config/timings.h).
std::vector<RouteRow> LogsRoutes(const Deps& deps);

}  // namespace qv::api
