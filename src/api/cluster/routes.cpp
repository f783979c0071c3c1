// The cluster routes.
#include "api/cluster/routes.h"

#include "api/cluster/cluster_handlers.h"

namespace qv::api {

// Builds four admin rows, pairing each method and path with a handler made from deps. The two
// parameter rows must keep the name :id, because their handlers read Param("id") and answer 400
// when it is empty.
std::vector<RouteRow> ClusterRoutes(const Deps& deps) {
  // clang-format off
  return {
      {RouteGroup::kAdmin, "GET", "/cluster/nodes", MakeGetClusterNodes(deps),
       {"Cluster", "List the cluster's worker nodes with a summary"}},
      {RouteGroup::kAdmin, "POST", "/cluster/enroll", MakeEnrollWorker(deps),
       {"Cluster", "Make a fresh enrollment token for a worker"}},
      {RouteGroup::kAdmin, "DELETE", "/cluster/nodes/:id", MakeRemoveWorker(deps),
       {"Cluster", "Remove a worker node"}},
      {RouteGroup::kAdmin, "GET", "/cluster/nodes/:id/metrics", MakeGetWorkerMetrics(deps),
       {"Cluster", "One worker node's latest figures"}},
  };
  // clang-format on
}

}  // namespace qv::api
