// The route rows of the OpenID Connect provider, for the API's route table (api/routes.h),
// and its discovery document at the root.
#pragma once

#include <vector>

#include "api/deps.h"
#include "api/route_row.h"

namespace qv::api {

// OIDCRoutes returns the provider's rows under a prefix: the key set and the six rate-limited
// public endpoints, the three session rows behind the consent and device pages, and the
// administrators' client registry.
std::vector<RouteRow> OIDCRoutes(const Deps& deps);

// OIDCRootRoutes returns the discovery document's row at the root.
std::vector<RouteRow> OIDCRootRoutes(const Deps& deps);

}  // namespace qv::api
