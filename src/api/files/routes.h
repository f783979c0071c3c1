// The route rows of the file share, for the API's route table (api/routes.h). The table lists
// the signed-in users' rows before the service rows and the administrators' rows after them,
// so the feature gives its two groups apart.
#pragma once

#include <vector>

#include "api/deps.h"
#include "api/route_row.h"

namespace qv::api {

// FileShareRoutes returns the list and download rows of the auth group.
std::vector<RouteRow> FileShareRoutes(const Deps& deps);

// FileShareAdminRoutes returns the upload row (behind QuotaUploadGuard, its body read by the
// handler under its own cap) and the download row of the admin group.
std::vector<RouteRow> FileShareAdminRoutes(const Deps& deps);

}  // namespace qv::api
