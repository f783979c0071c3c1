// The route rows of the hardware inventory, for the API's route table (api/routes.h).
#pragma once

#include <vector>

#include "api/deps.h"
#include "api/route_row.h"

namespace qv::api {

// HardwareRoutes returns the hardware inventory row.
std::vector<RouteRow> HardwareRoutes(const Deps& deps);

}  // namespace qv::api
