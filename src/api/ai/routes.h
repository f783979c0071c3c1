// The route rows of the Veskari assistant, for the API's route table (api/routes.h).
#pragma once

#include <vector>

#include "api/deps.h"
#include "api/route_row.h"

namespace qv::api {

// AIRoutes returns the chat and support rows (signed-in group, on the AI limiter) and the
// connection test (admin group), in registration order.
std::vector<RouteRow> AIRoutes(const Deps& deps);

}  // namespace qv::api
