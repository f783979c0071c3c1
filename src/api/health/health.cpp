// The health summary, liveness and readiness probes.
#include "api/health/health.h"

#include <nlohmann/json.hpp>

#include "api/health/uptime.h"
#include "db/health.h"
#include "db/redis.h"

namespace qv::api {

std::string UptimeText(base::Duration uptime) { return base::FormatDuration(uptime); }

HealthProbes ProcessHealthProbes() {
  HealthProbes p;
  p.database = []() -> std::expected<int64_t, std::string> {
    auto report = db::DBHealthCheck();
    if (!report) return std::unexpected(report.error().message);
    return report->latency_ms;
  };
  p.redis_configured = [] { return db::Redis() != nullptr; };
  p.redis_ping = []() -> std::expected<void, std::string> {
    db::RedisClient* client = db::Redis();
    if (client == nullptr) return std::unexpected(std::string("redis: client is closed"));
    return client->Ping();
  };
  p.uptime = [] { return Uptime(); };
  return p;
}

void HealthCheckWith(http::Context& c, const HealthProbes& probes) {
  auto latency = probes.database();
  nlohmann::json body;  // a map: written in ascending key order
  body["database"] = latency ? "ok" : "unreachable";
  body["db_latency_ms"] = latency ? *latency : 0;
  body["status"] = latency ? "ok" : "degraded";
  body["uptime"] = UptimeText(probes.uptime());
  body["version"] = kHealthVersion;
  c.JSON(200, body);
}

void HealthReadyWith(http::Context& c, const HealthProbes& probes) {
  int status = 200;
  nlohmann::json body;
  if (probes.database()) {
    body["database"] = "ok";
  } else {
    body["database"] = "unreachable";
    status = 503;
  }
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

void HealthCheck(http::Context& c) { HealthCheckWith(c, ProcessHealthProbes()); }

void HealthLive(http::Context& c) { c.JSON(200, nlohmann::json{{"status", "alive"}}); }

void HealthReady(http::Context& c) { HealthReadyWith(c, ProcessHealthProbes()); }

}  // namespace qv::api
