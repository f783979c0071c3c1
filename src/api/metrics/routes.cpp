// The host metrics routes: the live snapshot under each prefix and the Prometheus exposition
// at the root.
#include "api/metrics/routes.h"

#include "api/metrics/metrics_handlers.h"
#include "api/metrics/prometheus.h"

namespace qv::api {

std::vector<RouteRow> MetricsRoutes(const Deps& deps) {
  const RouteDoc doc = {"System", "Live host metrics snapshot", "", "SystemMetrics"};
  const http::HandlerFunc getSystemMetrics = MakeGetSystemMetrics(deps);
  return {
      {RouteGroup::kAuth, "GET", "/system/metrics", getSystemMetrics, doc},
      {RouteGroup::kAdmin, "GET", "/system/metrics", getSystemMetrics, doc},
  };
}

std::vector<RouteRow> MetricsRootRoutes(const Deps& deps) {
  // clang-format off
  return {
      {RouteGroup::kPublic, "GET", "/metrics", MakeHandleMetrics(MetricsSourcesFrom(deps)),
       {"System", "Prometheus metrics (text exposition format 0.0.4)", "", "", "text/plain"}},
  };
  // clang-format on
}

}  // namespace qv::api
