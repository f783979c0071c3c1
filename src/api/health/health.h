// The health routes at the root: a health summary, a liveness probe and a readiness probe for
// supervisors and load balancers. No session, no version handling, no host validation.
//
//   engine.GET("/health", MakeHealthCheck(HealthProbesFrom(deps)));
//   engine.GET("/health/live", HealthLive).Inline();
//   engine.GET("/health/ready", MakeHealthReady(HealthProbesFrom(deps)));
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "api/deps.h"
#include "base/duration.h"
#include "http/context.h"

namespace qv::api {

// kHealthVersion is the version the health summary reports.
inline constexpr const char* kHealthVersion = "4.0.0-rc1";

// UptimeText writes an uptime as a duration text: "1h2m3.5s", "4m0.25s", "850ms", "0s"; hours
// are never carried into days ("49h0m0s").
std::string UptimeText(base::Duration uptime);

// HealthProbes are what the health handlers look at; the server's use the database handle,
// the Redis client and startTime.
struct HealthProbes {
  // database returns the round-trip latency in whole milliseconds, or an error text.
  std::function<std::expected<int64_t, std::string>()> database;
  // redis_configured tells whether the process has a Redis client.
  std::function<bool()> redis_configured;
  // redis_ping sends PING (called only when redis_configured is true).
  std::function<std::expected<void, std::string>()> redis_ping;
  std::function<base::Duration()> uptime;
};

// HealthProbesFrom returns the probes over deps.db (a full DBHealthCheck; none answers as
// closed), deps.redis (PING under the client's own read and write time-outs; none is
// "disabled") and the package's start time.
HealthProbes HealthProbesFrom(const Deps& deps);

// MakeHealthCheck makes HealthCheck over `probes`. It answers 200 in every case: {"database",
// "db_latency_ms", "status", "uptime", "version"}; "status" is "ok", or "degraded" (with
// "database" "unreachable") when the database check fails.
http::HandlerFunc MakeHealthCheck(HealthProbes probes);

// HealthLive answers 200 {"status": "alive"} and touches nothing: safe to run inline.
void HealthLive(http::Context& c);

// MakeHealthReady makes HealthReady over `probes`. It answers {"database", "redis", "status",
// "uptime"}: 200 "ready", or 503 "not_ready" when the database check fails or a configured
// Redis does not answer PING ("unreachable"). Without a Redis client "redis" is "disabled".
http::HandlerFunc MakeHealthReady(HealthProbes probes);

}  // namespace qv::api
