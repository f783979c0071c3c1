// The route rows of the CSRF token feature, for the API's route table (api/routes.h).
#pragma once

#include <vector>

#include "api/deps.h"
#include "api/route_row.h"

namespace qv::api {

// CSRFRoutes returns the CSRF token rows, in the order they are registered within each group.
std::vector<RouteRow> CSRFRoutes(const Deps& deps);

}  // namespace qv::api
