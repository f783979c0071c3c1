// The route rows of user administration, for the API's route table (api/routes.h).
#pragma once

#include <vector>

#include "api/deps.h"
#include "api/route_row.h"

namespace qv::api {

// UsersRoutes returns the user list, role change and deletion rows (admin group), in
// registration order.
std::vector<RouteRow> UsersRoutes(const Deps& deps);

}  // namespace qv::api
