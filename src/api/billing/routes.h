// The route row of the billing webhooks, for the API's route table (api/routes.h).
#pragma once

#include <vector>

#include "api/deps.h"
#include "api/route_row.h"

namespace qv::api {

// BillingRoutes returns the public webhook row, on the billing webhook limiter, with a body
// limit above the handler's own 1 MiB cap (so an oversized body gets the handler's answer).
std::vector<RouteRow> BillingRoutes(const Deps& deps);

}  // namespace qv::api
