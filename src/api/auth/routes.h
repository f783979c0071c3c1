// The route rows of the sign-in, set-up and session feature, for the API's route table
// (api/routes.h).
#pragma once

#include <vector>

#include "api/deps.h"
#include "api/route_row.h"

namespace qv::api {

// AuthRoutes returns the sign-in, set-up and session rows, in the order they are registered within
// each group.
std::vector<RouteRow> AuthRoutes(const Deps& deps);

}  // namespace qv::api
