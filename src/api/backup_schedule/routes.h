// The route rows of the backup schedule endpoints, for the API's route table (api/routes.h).
#pragma once

#include <vector>

#include "api/deps.h"
#include "api/route_row.h"

namespace qv::api {

// BackupScheduleRoutes returns the schedule status and switch rows (admin group), in
// registration order.
std::vector<RouteRow> BackupScheduleRoutes(const Deps& deps);

}  // namespace qv::api
