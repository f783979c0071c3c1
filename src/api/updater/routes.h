// The route rows of the self-updater, for the API's route table (api/routes.h).
#pragma once

#include <vector>

#include "api/deps.h"
#include "api/route_row.h"

namespace qv::api {

// UpdaterRoutes returns the update check (signed-in users and administrators) and the run
// request, in the order they are registered within each group.
std::vector<RouteRow> UpdaterRoutes(const Deps& deps);

}  // namespace qv::api
