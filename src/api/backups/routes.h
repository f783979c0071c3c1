// The backup rows (creation, listing, download, chunked upload), for the API's route table
// (api/routes.h).
#pragma once

#include <vector>

#include "api/deps.h"
#include "api/route_row.h"

namespace qv::api {

// BackupsRoutes returns the four backup rows (admin group); the upload row reads its body as a
// stream and has no body limit.
std::vector<RouteRow> BackupsRoutes(const Deps& deps);

}  // namespace qv::api
