// The live host snapshot endpoint.
#include "api/metrics/metrics_handlers.h"

namespace qv::api {

http::HandlerFunc MakeGetSystemMetrics(const Deps& deps) {
  services::MetricsCollector* collector = deps.metrics;
  return [collector](http::Context& c) {
    c.JSON(200, services::GetSystemMetricsCore(*collector).ToJSON());
  };
}

}  // namespace qv::api
