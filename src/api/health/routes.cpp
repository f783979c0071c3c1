// The health probes at the server root.
#include "api/health/routes.h"

#include "api/health/health.h"

namespace qv::api {

std::vector<RouteRow> HealthRootRoutes(const Deps& deps) {
  // clang-format off
  return {
      {RouteGroup::kPublic, "GET", "/health", MakeHealthCheck(HealthProbesFrom(deps)),
       {"System", "Health summary: database reachability and latency, uptime, version"}},
      {RouteGroup::kPublic, "GET", "/health/live", HealthLive,
       {"System", "Liveness probe"},
       RouteLimiter::kNone, {}, /*run_inline=*/true},
      {RouteGroup::kPublic, "GET", "/health/ready", MakeHealthReady(HealthProbesFrom(deps)),
       {"System", "Readiness probe: database and Redis (503 when either is down)"}},
  };
  // clang-format on
}

}  // namespace qv::api
