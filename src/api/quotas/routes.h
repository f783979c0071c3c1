// The route rows of the disk quotas and the billing event list, for the API's route table
// (api/routes.h).
#pragma once

#include <vector>

#include "api/deps.h"
#include "api/route_row.h"

namespace qv::api {

// QuotaRoutes returns the own-quota row (auth group), then the quota list, change and refresh
// rows and the billing event list (admin group), in registration order.
std::vector<RouteRow> QuotaRoutes(const Deps& deps);

}  // namespace qv::api
