// The administrators' view of the cluster: the node list with its summary, enrollment tokens,
// removing a node and one node's latest figures. The handlers read the registry only through
// its operations; without a registry each answers 503.
#pragma once

#include "api/deps.h"
#include "http/context.h"

namespace qv::api {

// GET /cluster/nodes: {"nodes": [...], "summary": {...}}.
http::HandlerFunc MakeGetClusterNodes(const Deps& deps);
// POST /cluster/enroll: {"enrollment_token", "instructions"}; the token is shown once.
http::HandlerFunc MakeEnrollWorker(const Deps& deps);
// DELETE /cluster/nodes/:id: {"message", "node_id"}.
http::HandlerFunc MakeRemoveWorker(const Deps& deps);
// GET /cluster/nodes/:id/metrics: the node's latest figures.
http::HandlerFunc MakeGetWorkerMetrics(const Deps& deps);

}  // namespace qv::api
