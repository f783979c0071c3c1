// The route rows of the WireGuard, Tailscale and network status endpoints, for the API's route
// table (api/routes.h).
#pragma once

#include <vector>

#include "api/deps.h"
#include "api/route_row.h"

namespace qv::api {

// NetworkRoutes returns the network rows, all in the admin group.
std::vector<RouteRow> NetworkRoutes(const Deps& deps);

}  // namespace qv::api
