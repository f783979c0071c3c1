// The live host snapshot endpoint (GET /auth/system/metrics and /admin/system/metrics).
#pragma once

#include "api/deps.h"
#include "http/context.h"
#include "services/system_metrics.h"

namespace qv::api {

// MakeGetSystemMetrics makes getSystemMetrics over `deps.metrics`: it answers 200 with the
// SystemMetrics record of one GetSystemMetricsCore call as JSON. Never fails.
http::HandlerFunc MakeGetSystemMetrics(const Deps& deps);

}  // namespace qv::api
