// The health routes at the root: a health summary, a liveness probe and a readiness probe for
// supervisors and load balancers. No session, no version handling, no host validation.
//
//   engine.GET("/health", HealthCheck);
//   engine.GET("/health/live", HealthLive).Inline();
//   engine.GET("/health/ready", HealthReady);
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "base/duration.h"
#include "http/context.h"

namespace qv::api {

// kHealthVersion is the version the health summary reports.
inline constexpr const char* kHealthVersion = "4.0.0-rc1";

// UptimeText writes an uptime as a duration text: "1h2m3.5s", "4m0.25s", "850ms", "0s"; hours
// are never carried into days ("49h0m0s").
std::string UptimeText(base::Duration uptime);

// HealthProbes are what the health handlers look at; the process-wide ones use the database
// handle, the Redis client and startTime.
struct HealthProbes {
  // database returns the round-trip latency in whole milliseconds, or an error text.
  std::function<std::expected<int64_t, std::string>()> database;
  // redis_configured tells whether the process has a Redis client.
  std::function<bool()> redis_configured;
  // redis_ping sends PING (called only when redis_configured is true).
  std::function<std::expected<void, std::string>()> redis_ping;
  std::function<base::Duration()> uptime;
};

// ProcessHealthProbes returns the probes over the process-wide database handle (a full
// DBHealthCheck), the process-wide Redis client (PING under the client's own read and write
// time-outs) and the package's start time.
HealthProbes ProcessHealthProbes();

// HealthCheck answers 200 in every case: {"database", "db_latency_ms", "status", "uptime",
// "version"}; "status" is "ok", or "degraded" (with "database" "unreachable") when the
// database check fails.
void HealthCheck(http::Context& c);

// HealthLive answers 200 {"status": "alive"} and touches nothing: safe to run inline.
void HealthLive(http::Context& c);

// HealthReady answers {"database", "redis", "status", "uptime"}: 200 "ready", or 503
// "not_ready" when the database check fails or a configured Redis does not answer PING
// ("unreachable"). Without a Redis client "redis" is "disabled".
void HealthReady(http::Context& c);

// The handlers over given probes (for tests).
void HealthCheckWith(http::Context& c, const HealthProbes& probes);
void HealthReadyWith(http::Context& c, const HealthProbes& probes);

}  // namespace qv::api
