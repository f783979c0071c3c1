// The route rows of the notification feature, for the API's route table (api/routes.h).
#pragma once

#include <vector>

#include "api/deps.h"
#include "api/route_row.h"

namespace qv::api {

// NotificationRoutes returns the user's notification rows (auth group) and the rule and channel
// rows (admin group), in the order they are registered within each group.
std::vector<RouteRow> NotificationRoutes(const Deps& deps);

}  // namespace qv::api
