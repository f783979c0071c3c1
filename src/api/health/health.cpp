// The health summary, liveness and readiness probes.
#include "api/health/health.h"

#include <memory>
#include <nlohmann/json.hpp>

#include "api/health/uptime.h"
#include "db/database.h"
#include "db/health.h"
#include "db/redis_client.h"

namespace qv::api {

// Answers health requests through a set of probe functions, so the summary and readiness handlers
// never touch the database or Redis directly. HealthProbesFrom binds the probes to the process's
// handles, and each Make function moves its set into a shared const object that the handler reads
// on every request. The summary reports a failed database inside a 200, while readiness turns a
// failed dependency into a 503.
std::string UptimeText(base::Duration uptime) { return base::FormatDuration(uptime); }

HealthProbes HealthProbesFrom(const Deps& deps) {
  HealthProbes p;
  // The probes capture these raw pointers and not deps itself, so the database and the client must
  // outlive every handler built from the probes.
  db::Database* database = deps.db;
  db::RedisClient* redis = deps.redis;
  p.database = [database]() -> std::expected<int64_t, std::string> {
    if (database == nullptr) return std::unexpected(std::string(db::kClosedMessage));
    auto report = db::DBHealthCheck(*database);
    if (!report) return std::unexpected(report.error().message);
    return report->latency_ms;
  };
  p.redis_configured = [redis] { return redis != nullptr; };
  p.redis_ping = [redis]() -> std::expected<void, std::string> {
    if (redis == nullptr) return std::unexpected(std::string("redis: client is closed"));
    return redis->Ping();
  };
  p.uptime = [] { return Uptime(); };
  return p;
}

namespace {

void HealthCheck(http::Context& c, const HealthProbes& probes) {
  auto latency = probes.database();
  nlohmann::json body;  // a map: written in ascending key order
  body["database"] = latency ? "ok" : "unreachable";
  // A failed check also gives 0, so only "status" or "database" tells it from a very quick round
  // trip.
  body["db_latency_ms"] = latency ? *latency : 0;
  body["status"] = latency ? "ok" : "degraded";
  body["uptime"] = UptimeText(probes.uptime());
  body["version"] = kHealthVersion;
  c.JSON(200, body);
}

void HealthReady(http::Context& c, const HealthProbes& probes) {
  int status = 200;
  nlohmann::json body;
  if (probes.database()) {
    body["database"] = "ok";
  } else {
    body["database"] = "unreachable";
    status = 503;
  }
  // This runs even after a database failure, so one 503 body shows the state of both. Asking
  // redis_configured first matters: the ping probe returns an error for a null client, which would
  // turn "disabled" into a 503.
  if (!probes.redis_configured()) {
    body["redis"] = "disabled";
  } else if (probes.redis_ping()) {
    body["redis"] = "ok";
  } else {
    body["redis"] = "unreachable";
    status = 503;
  }
  body["uptime"] = UptimeText(probes.uptime());
  body["status"] = status == 200 ? "ready" : "not_ready";
  c.JSON(status, body);
}

}  // namespace

http::HandlerFunc MakeHealthCheck(HealthProbes probes) {
  auto shared = std::make_shared<const HealthProbes>(std::move(probes));
  return [shared](http::Context& c) { HealthCheck(c, *shared); };
}

http::HandlerFunc MakeHealthReady(HealthProbes probes) {
  auto shared = std::make_shared<const HealthProbes>(std::move(probes));
  return [shared](http::Context& c) { HealthReady(c, *shared); };
}

void HealthLive(http::Context& c) { c.JSON(200, nlohmann::json{{"status", "alive"}}); }

}  // namespace qv::api
