// The route rows of the marketplace and package jobs, for the API's route table (api/routes.h).
#pragma once

#include <vector>

#include "api/deps.h"
#include "api/route_row.h"

namespace qv::api {

// MarketplaceRoutes returns the marketplace list, the job progress and the install and
// uninstall rows, in the order they are registered within each group.
std::vector<RouteRow> MarketplaceRoutes(const Deps& deps);

}  // namespace qv::api
