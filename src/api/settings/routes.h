// The route rows of the settings endpoints, for the API's route table (api/routes.h).
#pragma once

#include <vector>

#include "api/deps.h"
#include "api/route_row.h"

namespace qv::api {

// SettingsRoutes returns the settings read (auth and admin groups) and save (admin group) rows,
// in registration order.
std::vector<RouteRow> SettingsRoutes(const Deps& deps);

}  // namespace qv::api
