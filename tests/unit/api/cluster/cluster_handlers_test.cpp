// The cluster endpoints through the engine: the answer without a registry, the exact answer
// shapes (key order, nulls, an empty list) and removal.
#include "api/cluster/cluster_handlers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../../db/db_test_util.h"
#include "../../test_support.h"
#include "../api_test_util.h"
#include "base/clock.h"
#include "cluster/registry.h"
#include "http/engine.h"

namespace qv::api {
namespace {

using ::qv::api::testing::BodyJSON;
using ::qv::api::testing::Req;

// Drives the node list, enrolment, removal and metrics handlers through an in-process engine, over
// a ClusterManager with a migrated test database and a fake clock. A test first calls Route, which
// mounts the handlers with a registry or with nullptr, then Call for each request. Where a node is
// needed, the test enrols it on registry_ directly, and the handlers see it through the pointer in
// Deps. Hash only puts a prefix before the key, which keeps the stored value predictable.
std::expected<std::string, std::string> Hash(std::string_view key) {
  return "h:" + std::string(key);
}

class ClusterHandlersTest : public ::testing::Test {
 protected:
  // Must run before Call, since engine_ starts out null. A second call would replace the engine
  // with its routes.
  void Route(cluster::ClusterManager* registry) {
    Deps deps;
    deps.cluster = registry;
    engine_ = std::make_unique<http::Engine>();
    engine_->GET("/c/nodes", MakeGetClusterNodes(deps));
    engine_->POST("/c/enroll", MakeEnrollWorker(deps));
    engine_->DELETE("/c/nodes/:id", MakeRemoveWorker(deps));
    engine_->GET("/c/nodes/:id/metrics", MakeGetWorkerMetrics(deps));
  }

  http::Response Call(const std::string& method, const std::string& path) {
    return engine_->Handle(Req(method, path));
  }

  // Declared first, so it is already in place while the database and the registry are built.
  qv::testing::LogCapture logs_;
  db::testing::MigratedDB db_;
  base::FakeClock clock_;
  // Holds pointers to db_ and clock_, so it has to stay below them: members are destroyed in
  // reverse order, and the registry must go before what it points to.
  cluster::ClusterManager registry_{{.db = &db_.db(), .clock = &clock_, .hash_key = Hash}};
  std::unique_ptr<http::Engine> engine_;
};

TEST_F(ClusterHandlersTest, WithoutARegistryEveryRouteAnswers503) {
  Route(nullptr);
  // The list's type is deduced from the first element alone, so that one spells out std::pair and
  // the rest can be plain braces.
  for (auto [method, path] : {std::pair{"GET", "/c/nodes"},
                              {"POST", "/c/enroll"},
                              {"DELETE", "/c/nodes/node-a"},
                              {"GET", "/c/nodes/node-a/metrics"}}) {
    SCOPED_TRACE(path);
    auto r = Call(method, path);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(BodyJSON(r),
              testing::Envelope("SERVICE_UNAVAILABLE", "Cluster manager not initialized"));
  }
}

TEST_F(ClusterHandlersTest, AnEmptyClusterListsNoNodesAsAnEmptyList) {
  Route(&registry_);
  auto r = Call("GET", "/c/nodes");
  ASSERT_EQ(r.status, 200);
  // rfind from position 0 is a starts-with test. It pins the empty list as [] and the order of the
  // first keys, and leaves the rest of the summary open.
  EXPECT_EQ(r.BodyText().rfind("{\"nodes\":[],\"summary\":{\"offline\":0,\"online\":0,", 0), 0u)
      << r.BodyText();
}

TEST_F(ClusterHandlersTest, NodeFiguresBeforeTheFirstHeartbeatAndAfterRemoval) {
  Route(&registry_);
  ASSERT_TRUE(registry_
                  .EnrollWorker("node-a", "a", "a:8080", std::string(32, 'k'), "1.0",
                                cluster::WorkerSystemInfo{.os = "linux", .arch = "amd64"}, "pem")
                  .has_value());
  auto r = Call("GET", "/c/nodes/node-a/metrics");
  ASSERT_EQ(r.status, 200);
  auto body = BodyJSON(r);
  // No heartbeat has come in yet, so there are no figures to show, while the system info given at
  // enrolment is already there.
  EXPECT_EQ(body["metrics"], nullptr);
  EXPECT_EQ(body["services"], nullptr);
  EXPECT_EQ(body["system_info"]["os"], "linux");
  EXPECT_EQ(body["node_id"], "node-a");
  EXPECT_EQ(body["status"], "online");
  // Keys ascend in the text as written.
  const std::string text = r.BodyText();
  EXPECT_LT(text.find("\"hostname\""), text.find("\"last_heartbeat\""));
  EXPECT_LT(text.find("\"node_id\""), text.find("\"services\""));
  EXPECT_LT(text.find("\"status\""), text.find("\"system_info\""));

  auto removed = Call("DELETE", "/c/nodes/node-a");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.BodyText(), R"({"message":"Node removed successfully","node_id":"node-a"})");
  // Removal is not silently repeatable: a second DELETE answers 404, and so do the metrics of the
  // removed node.
  for (auto [method, path] :
       {std::pair{"DELETE", "/c/nodes/node-a"}, {"GET", "/c/nodes/node-a/metrics"}}) {
    SCOPED_TRACE(std::string(method) + " " + path);
    auto again = Call(method, path);
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(BodyJSON(again), testing::Envelope("NOT_FOUND", "Node not found"));
  }
}

TEST_F(ClusterHandlersTest, EnrolmentTokensAreFreshAndNeverLogged) {
  Route(&registry_);
  auto a = BodyJSON(Call("POST", "/c/enroll"));
  auto b = BodyJSON(Call("POST", "/c/enroll"));
  const std::string ta = a["enrollment_token"];
  EXPECT_EQ(ta.size(), 64u);
  EXPECT_NE(ta, b["enrollment_token"].get<std::string>());
  const std::string instructions = a["instructions"];
  // The instructions must end with the token itself, with no full stop or line break after it. A
  // text under 64 characters would make substr throw.
  EXPECT_EQ(instructions.substr(instructions.size() - 64), ta);
  // The capture spans the whole test, so this covers both enrolment calls.
  EXPECT_EQ(logs_.Text().find(ta), std::string::npos);
}

}  // namespace
}  // namespace qv::api
