// The cluster endpoints over the node registry.
#include "api/cluster/cluster_handlers.h"

#include <string>

#include "api/errors.h"
#include "cluster/registry.h"
#include "config/settings.h"

namespace qv::api {
namespace {

// Answers the administrators' cluster requests from a registry pointer that each factory at the
// bottom copies out of the Deps into its lambda, so the Deps itself need not outlive route
// building. A request first passes the registry guard; the two endpoints for a single node then
// check the path's id and look the node up. A guard that fails has already written the answer, so
// the handler only has to return.
constexpr std::string_view kNoManager = "Cluster manager not initialized";

// RegistryOrReply gives the registry, or answers 503 and gives null.
cluster::ClusterManager* RegistryOrReply(http::Context& c, cluster::ClusterManager* registry) {
  if (registry == nullptr) RespondError(c, ErrorKind::kServiceUnavailable, kNoManager);
  return registry;
}

// NodeIDOrReply gives the path's node id, or answers 400 and gives "".
std::string NodeIDOrReply(http::Context& c) {
  std::string id = c.Param("id");
  if (id.empty()) RespondError(c, ErrorKind::kBadRequest, "Node ID is required");
  return id;
}

void GetClusterNodes(http::Context& c, cluster::ClusterManager* registry) {
  if (!RegistryOrReply(c, registry)) return;
  // Created as an array before the loop, so a registry without nodes answers "nodes": [] rather
  // than null.
  nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
  for (const cluster::WorkerNode& n : registry->GetNodes()) nodes.push_back(n.ToJSON());
  nlohmann::ordered_json out;
  out["nodes"] = std::move(nodes);
  out["summary"] = nlohmann::ordered_json(registry->GetClusterStatus());  // keys ascend
  c.JSON(200, out);
}

void EnrollWorker(http::Context& c, cluster::ClusterManager* registry) {
  if (!RegistryOrReply(c, registry)) return;
  // The token comes from a static function and is not handed to the registry here: by the
  // instructions below, it has to be set as CLUSTER_PSK on both the master and the worker.
  auto token = cluster::ClusterManager::GenerateEnrollmentToken();
  if (!token) {
    return RespondError(c, ErrorKind::kInternal, "Failed to generate enrollment token");
  }
  const std::string instructions =
      "On the worker host, start Quorvelane with CLUSTER_MODE=worker, CLUSTER_MASTER_ADDR=<this "
      "master's host>:" +
      config::GRPCPort() +
      " and CLUSTER_PSK set to this token, which must also be this master's CLUSTER_PSK: " + *token;
  c.JSON(200, nlohmann::ordered_json{{"enrollment_token", *token}, {"instructions", instructions}});
}

void RemoveWorker(http::Context& c, cluster::ClusterManager* registry) {
  if (!RegistryOrReply(c, registry)) return;
  const std::string id = NodeIDOrReply(c);
  if (id.empty()) return;
  // Looking the node up first lets an unknown id answer 404; an error from RemoveWorker is passed
  // on only as text, under a 500.
  if (!registry->GetNode(id)) return RespondError(c, ErrorKind::kNotFound, "Node not found");
  if (auto ok = registry->RemoveWorker(id); !ok) {
    return RespondError(c, ErrorKind::kInternal, "Failed to remove node: " + ok.error());
  }
  c.JSON(200, nlohmann::ordered_json{{"message", "Node removed successfully"}, {"node_id", id}});
}

void GetWorkerMetrics(http::Context& c, cluster::ClusterManager* registry) {
  if (!RegistryOrReply(c, registry)) return;
  const std::string id = NodeIDOrReply(c);
  if (id.empty()) return;
  auto node = registry->GetNode(id);
  if (!node) return RespondError(c, ErrorKind::kNotFound, "Node not found");
  // ordered_json keeps insertion order, and the keys below are assigned alphabetically, so a new
  // key belongs at its sorted place.
  nlohmann::ordered_json out;
  out["hostname"] = node->Hostname;
  out["last_heartbeat"] = cluster::FormatNodeTime(node->LastHeartbeat);
  out["metrics"] = node->Metrics ? node->Metrics->ToJSON() : nlohmann::ordered_json(nullptr);
  out["node_id"] = node->ID;
  // A missing list and an empty one both answer null, unlike the node list above, which stays an
  // array when empty.
  if (node->Services && !node->Services->empty()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& s : *node->Services) list.push_back(s.ToJSON());
    out["services"] = std::move(list);
  } else {
    out["services"] = nullptr;
  }
  out["status"] = node->Status;
  out["system_info"] =
      node->SystemInfo ? node->SystemInfo->ToJSON() : nlohmann::ordered_json(nullptr);
  c.JSON(200, out);
}

}  // namespace

http::HandlerFunc MakeGetClusterNodes(const Deps& deps) {
  return [registry = deps.cluster](http::Context& c) { GetClusterNodes(c, registry); };
}

http::HandlerFunc MakeEnrollWorker(const Deps& deps) {
  return [registry = deps.cluster](http::Context& c) { EnrollWorker(c, registry); };
}

http::HandlerFunc MakeRemoveWorker(const Deps& deps) {
  return [registry = deps.cluster](http::Context& c) { RemoveWorker(c, registry); };
}

http::HandlerFunc MakeGetWorkerMetrics(const Deps& deps) {
  return [registry = deps.cluster](http::Context& c) { GetWorkerMetrics(c, registry); };
}

}  // namespace qv::api
