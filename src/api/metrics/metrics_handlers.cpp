// The live host snapshot endpoint.
#include "api/metrics/metrics_handlers.h"

namespace qv::api {

void getSystemMetrics(http::Context& c) { c.JSON(200, services::GetSystemMetricsCore().ToJSON()); }

void getSystemMetricsWith(http::Context& c, services::MetricsCollector& collector) {
  c.JSON(200, collector.Snapshot().ToJSON());
}

}  // namespace qv::api
