// The route rows of the host metrics feature, for the API's route table (api/routes.h).
#pragma once

#include <vector>

#include "api/deps.h"
#include "api/route_row.h"

namespace qv::api {

// MetricsRoutes returns the host metrics rows, in the order they are registered within each group.
std::vector<RouteRow> MetricsRoutes(const Deps& deps);

// MetricsRootRoutes returns the Prometheus exposition at the server root.
std::vector<RouteRow> MetricsRootRoutes(const Deps& deps);

}  // namespace qv::api
