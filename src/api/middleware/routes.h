// The route rows of the CSRF token feature, for the API's route table (api/routes.h).
#pragma once

#include <vector>

#include "api/route_row.h"

namespace qv::api {

// CSRFRoutes returns the CSRF token rows, in the order they are registered within each group.
std::vector<RouteRow> CSRFRoutes();

}  // namespace qv::api
