// The live snapshot endpoint answers 200 with the snapshot's JSON.
#include "api/metrics/metrics_handlers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../../services/metrics_fixture.h"
#include "http/engine.h"

namespace qv::api {
namespace {

// Mounts a handler on a throwaway engine and returns its answer to one GET, so both tests see the
// JSON as a client would. The first test takes its collector from a fixture rig and pins exact
// figures; the second reads a default-built collector, whose figures vary, and so checks only
// status, key order and shape.
http::Response Get(http::HandlerFunc handler) {
  http::Engine engine;
  engine.GET("/auth/system/metrics", std::move(handler));
  http::Request req;
  req.method = "GET";
  req.target = "/auth/system/metrics";
  return engine.Handle(req);
}

TEST(ApiPrometheusSystemMetricsEndpointTest, AnswersSnapshotOfFixtureHost) {
  // Declared before the collector, so the rig outlives what is made from it.
  services::testing::CollectorRig rig;
  auto collector = rig.Make();
  http::Response r = Get(MakeGetSystemMetrics(Deps{.metrics = collector.get()}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
  auto body = nlohmann::json::parse(r.BodyText());
  EXPECT_EQ(body["uptime"], "3d 4h 5m");
  EXPECT_EQ(body["network"]["down"], "0 B/s");
  EXPECT_EQ(body["memory"]["total"], 16.0);
  EXPECT_EQ(body["gpus"].size(), 4u);
}

TEST(ApiPrometheusSystemMetricsEndpointTest, AnswersLiveSnapshot) {
  services::MetricsCollector live;
  http::Response r = Get(MakeGetSystemMetrics(Deps{.metrics = &live}));
  EXPECT_EQ(r.status, 200);
  // ordered_json keeps keys in the order of the text; plain json sorts them by name, so keys[0]
  // would not show what was written first.
  auto body = nlohmann::ordered_json::parse(r.BodyText());
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  ASSERT_GE(keys.size(), 14u);
  EXPECT_EQ(keys[0], "cpu_usage");
  EXPECT_TRUE(body["services"].is_object());
  EXPECT_EQ(body["load_average"].size(), 3u);
}

}  // namespace
}  // namespace qv::api
