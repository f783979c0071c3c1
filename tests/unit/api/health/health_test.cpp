// The health routes: the uptime text, the summary and readiness answers for a working and a
// failing database, Redis disabled, working and unreachable, and the liveness probe.
#include "api/health/health.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../db/db_test_util.h"
#include "../../test_support.h"
#include "db/redis_client.h"
#include "http/engine.h"

namespace qv::api {
namespace {

using namespace std::chrono_literals;

// Pins the health answers to the byte by running the handlers on an in-process engine with probes
// the tests control. Probes builds a HealthProbes from fixed outcomes, MakeHealthCheck and
// MakeHealthReady turn it into handlers, and Get sends the request. Since latency and uptime are
// fixed too, whole bodies can be compared. Later tests put in a real Redis client's ping or take
// the probes from HealthProbesFrom, and there the varying values are checked by type only.
TEST(ApiHealthUptimeTest, Table) {
  struct Row {
    base::Duration d;
    std::string want;
  };
  // Below one second a single unit is used, with a fraction if needed: 1500us gives 1.5ms. From
  // one second up, the fraction belongs to the seconds and loses its trailing zeros. Once a larger
  // unit appears the smaller ones stay even at zero, and hours do not roll over into days: 49h
  // gives 49h0m0s. The bytes C2 B5 are the micro sign in UTF-8.
  const std::vector<Row> rows = {
      {0ns, "0s"},
      {850ms, "850ms"},
      {1500us, "1.5ms"},
      {250us, "250\xC2\xB5s"},
      {42ns, "42ns"},
      {59s + 1us, "59.000001s"},
      {10s + 123456789ns, "10.123456789s"},
      {4min + 250ms, "4m0.25s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {48h + 1500ms, "48h0m1.5s"},
      {49h, "49h0m0s"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(UptimeText(r.d), r.want);
  }
}

// The flags are captured by value because the lambdas outlive this call. redis_ok matters only to
// a caller that goes on to ping.
HealthProbes Probes(bool db_ok, bool redis_configured, bool redis_ok) {
  HealthProbes p;
  // The return type is spelled out because the two returns, an error and a plain number, have no
  // common type to deduce.
  p.database = [db_ok]() -> std::expected<int64_t, std::string> {
    if (!db_ok) return std::unexpected(std::string("database is closed"));
    return 3;
  };
  p.redis_configured = [redis_configured] { return redis_configured; };
  p.redis_ping = [redis_ok]() -> std::expected<void, std::string> {
    if (!redis_ok) return std::unexpected(std::string("redis: i/o timeout"));
    return {};
  };
  // 3600 + 120 + 3.5 seconds, which the expected bodies show as 1h2m3.5s.
  p.uptime = [] { return base::Duration(1h + 2min + 3500ms); };
  return p;
}

http::Response Get(http::Engine& e, std::string target) {
  http::Request r;
  r.target = std::move(target);
  // An arbitrary host and port, so that the expected answers do not hang on a particular Host.
  r.headers.Set("Host", "wherever.example:1234");
  return e.Handle(std::move(r));
}

// Adjacent literals join without a gap, so this is one compact object with its keys in ascending
// order.
constexpr const char* kHealthy =
    R"({"database":"ok","db_latency_ms":3,"status":"ok","uptime":"1h2m3.5s",)"
    R"("version":"4.0.0-rc1"})";

TEST(ApiHealthTest, SummaryAndReadinessTable) {
  struct Row {
    std::string name;
    bool db_ok, redis_configured, redis_ok;
    std::string want_health;
    int want_ready_status;
    std::string want_ready;
  };
  // /health answers 200 in every row and says nothing of Redis; a failing database shows only in
  // its body, with a latency of 0. Readiness turns to 503 when the database fails or a configured
  // Redis does not answer. A Redis that is not configured counts as disabled and does not block
  // readiness.
  const std::vector<Row> rows = {
      {"all up, no Redis", true, false, false, kHealthy, 200,
       R"({"database":"ok","redis":"disabled","status":"ready","uptime":"1h2m3.5s"})"},
      {"all up with Redis", true, true, true, kHealthy, 200,
       R"({"database":"ok","redis":"ok","status":"ready","uptime":"1h2m3.5s"})"},
      {"Redis down", true, true, false, kHealthy, 503,
       R"({"database":"ok","redis":"unreachable","status":"not_ready","uptime":"1h2m3.5s"})"},
      {"database down", false, false, false,
       R"({"database":"unreachable","db_latency_ms":0,"status":"degraded",)"
       R"("uptime":"1h2m3.5s","version":"4.0.0-rc1"})",
       503,
       R"({"database":"unreachable","redis":"disabled","status":"not_ready","uptime":"1h2m3.5s"})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const HealthProbes probes = Probes(r.db_ok, r.redis_configured, r.redis_ok);
    // A new engine for each row, since the handlers are built from that row's probes.
    http::Engine e;
    e.GET("/health", MakeHealthCheck(probes));
    e.GET("/health/ready", MakeHealthReady(probes));
    auto health = Get(e, "/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.BodyText(), r.want_health);
    auto ready = Get(e, "/health/ready");
    EXPECT_EQ(ready.status, r.want_ready_status);
    EXPECT_EQ(ready.BodyText(), r.want_ready);
    EXPECT_EQ(ready.headers.Value("Content-Type"), "application/json; charset=utf-8");
  }
}

TEST(ApiHealthTest, ConfiguredRedisThatDoesNotAnswerIsUnreachable) {
  // A real client aimed at a port nobody listens on: PING fails within its own time-outs.
  auto client = std::make_shared<db::RedisClient>(db::RedisOptions{.addr = "127.0.0.1:1",
                                                                   .password = "",
                                                                   .pool_size = 1,
                                                                   .min_idle = 0,
                                                                   .connect_timeout = 200ms,
                                                                   .read_timeout = 200ms,
                                                                   .write_timeout = 200ms});
  // Everything else reports success, so the ping replaced on the next line alone decides the
  // answer.
  HealthProbes probes = Probes(true, true, true);
  // The lambda shares ownership of the client, which therefore lives as long as a copy of the
  // probe does.
  probes.redis_ping = [client] { return client->Ping(); };
  http::Engine e;
  e.GET("/health/ready", MakeHealthReady(probes));
  auto ready = Get(e, "/health/ready");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.BodyText(),
            R"({"database":"ok","redis":"unreachable","status":"not_ready","uptime":"1h2m3.5s"})");
}

TEST(ApiHealthTest, ServerProbesWithDatabaseAndNoRedis) {
  qv::testing::LogCapture logs;
  db::testing::MigratedDB db;
  // Only the database is set, so Redis must come out as disabled, not as unreachable.
  const HealthProbes probes = HealthProbesFrom(Deps{.db = &db.db()});
  http::Engine e;
  e.GET("/health", MakeHealthCheck(probes));
  e.GET("/health/ready", MakeHealthReady(probes));
  auto health = Get(e, "/health");
  EXPECT_EQ(health.status, 200);
  auto h = nlohmann::json::parse(health.BodyText());
  EXPECT_EQ(h["status"], "ok");
  EXPECT_EQ(h["database"], "ok");
  // The measured latency differs from run to run, so just its being a whole number can be checked.
  EXPECT_TRUE(h["db_latency_ms"].is_number_integer());
  EXPECT_EQ(h["version"], "4.0.0-rc1");
  EXPECT_TRUE(h["uptime"].is_string());

  auto ready = Get(e, "/health/ready");
  EXPECT_EQ(ready.status, 200);
  auto j = nlohmann::json::parse(ready.BodyText());
  EXPECT_EQ(j["redis"], "disabled");
  EXPECT_EQ(j["status"], "ready");
}

TEST(ApiHealthTest, ServerProbesWithoutDatabase) {
  // With no database pointer the probes must still be callable and report a failure: degraded at
  // /health, 503 at /health/ready.
  const HealthProbes probes = HealthProbesFrom(Deps{});
  http::Engine e;
  e.GET("/health", MakeHealthCheck(probes));
  e.GET("/health/ready", MakeHealthReady(probes));
  e.GET("/health/live", HealthLive).Inline();
  auto health = Get(e, "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(nlohmann::json::parse(health.BodyText())["status"], "degraded");
  EXPECT_EQ(Get(e, "/health/ready").status, 503);
  // HealthLive is mounted without probes, so it answers 200 even while readiness fails.
  auto live = Get(e, "/health/live");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.BodyText(), R"({"status":"alive"})");
}

}  // namespace
}  // namespace qv::api
