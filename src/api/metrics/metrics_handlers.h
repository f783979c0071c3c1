// The live host snapshot endpoint (GET /auth/system/metrics and /admin/system/metrics).
#pragma once

#include "http/context.h"
#include "services/system_metrics.h"

namespace qv::api {

// getSystemMetrics answers 200 with the SystemMetrics record of one GetSystemMetricsCore
// call as JSON. Never fails.
void getSystemMetrics(http::Context& c);

// getSystemMetricsWith answers the same from `collector` (tests).
void getSystemMetricsWith(http::Context& c, services::MetricsCollector& collector);

}  // namespace qv::api
