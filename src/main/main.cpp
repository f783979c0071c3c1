// The program's entry: brings the server up in a fixed order, serves until
// SIGINT or SIGTERM, then takes it down in a fixed order.
//
// Design note. SIGINT and SIGTERM are blocked before the first thread starts,
// so every thread inherits the mask and only main receives them, through
// sigwait. The first signal starts the shut-down; later ones stay pending and
// are never read, which is how a second signal during stopping is ignored.
// Threads that the shut-down sequence does not stop (the pruning loop, the
// revocation sweeper, the profiler, the WebSocket hub) end with the process: after the last
// line, main leaves with _exit so that no static destructor runs under them.
#include <curl/curl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/routes.h"
#include "api/secrets.h"
#include "api/ws_hub_instance.h"
#include "base/build_variant.h"
#include "base/text.h"
#include "config/config.h"
#include "config/dotenv.h"
#include "config/origins.h"
#include "db/database.h"
#include "db/init.h"
#include "db/prune.h"
#include "db/redis.h"
#include "http/access_log.h"
#include "http/cors.h"
#include "http/engine.h"
#include "http/mode.h"
#include "http/recovery.h"
#include "http/server.h"
#include "logging/logger.h"
#include "services/lifecycle.h"
#include "services/notifications.h"
#include "services/profiler.h"
#include "services/self_heal.h"
#include "services/system_metrics.h"

namespace {

using qv::logging::Attrs;
using qv::logging::Default;

constexpr int64_t kMultipartMemory = 50LL << 20;  // 50 MiB
constexpr auto kShutdownDeadline = std::chrono::seconds(30);
constexpr auto kSubsystemGrace = std::chrono::milliseconds(500);

std::string Env(const char* key) {
  const char* v = std::getenv(key);
  return v ? std::string(v) : std::string();
}

std::string EnvOr(const char* key, const char* def) {
  std::string v = Env(key);
  return v.empty() ? std::string(def) : v;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal";
  }
}

// Steps 11 to 13: warnings about settings that are missing or deprecated.
void LogStartupWarnings() {
  if (Env("WHMCS_WEBHOOK_SECRET").empty() && Env("BLESTA_WEBHOOK_SECRET").empty() &&
      Env("BILLING_WEBHOOK_SECRET").empty()) {
    Default().Warn("no billing webhook secret configured",
                   {{"hint",
                     "set WHMCS_WEBHOOK_SECRET, BLESTA_WEBHOOK_SECRET, or BILLING_WEBHOOK_SECRET"}});
  }
  if (qv::http::IsReleaseMode() && Env("ALLOWED_HOSTS").empty()) {
    Default().Warn("ALLOWED_HOSTS not set in production mode",
                   {{"risk", "open redirect attacks (CWE-601)"}});
  }
  if (Env("CSRF_DISABLED").empty() && !Env("CSRF_ENABLED").empty()) {
    Default().Info("CSRF_ENABLED is deprecated — CSRF is now ON by default",
                   {{"hint", "set CSRF_DISABLED=true to disable for local development"}});
  }
}

// Step 15: the cluster role, compared exactly. The master and worker tasks
// belong to the cluster service, which this build does not carry yet; a
// configured role is reported as such rather than claimed active.
void StartClusterRole() {
  const std::string mode = Env("CLUSTER_MODE");
  if (mode == "worker") {
    const std::string master = Env("CLUSTER_MASTER_ADDR");
    if (master.empty()) qv::logging::Fatal("CLUSTER_MODE=worker requires CLUSTER_MASTER_ADDR to be set");
    Default().Warn("cluster role not available in this build; serving as a standalone instance",
                   {{"role", "worker"}, {"master_addr", master}});
    return;
  }
  if (mode == "master") {
    Default().Warn("cluster role not available in this build; serving as a standalone instance",
                   {{"role", "master"}});
    return;
  }
  Default().Info("cluster mode active", {{"role", "standalone"}});
}

// Step 16: the CORS settings, from ALLOWED_CORS_ORIGIN or discovery.
qv::http::CorsSettings CorsSettingsFromEnv() {
  qv::http::CorsSettings s;
  const std::string manual = Env("ALLOWED_CORS_ORIGIN");
  if (!manual.empty()) {
    s.allow_origins = qv::config::parseCORSOrigins(manual);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& o : s.allow_origins) list.push_back(o);
    Default().Info("CORS manual override", {{"origins", list}});
  } else {
    s.allow_origins = qv::config::discoverOrigins();
  }
  s.allow_methods = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  s.allow_headers = {"Origin",        "Content-Type",           "Accept",
                     "Authorization", "X-API-Version",          "X-Quorvelane-Signature",
                     "X-WHMCS-Signature", "X-BLESTA-Signature"};
  s.expose_headers = {"Content-Length", "X-API-Version", "Deprecation", "Link"};
  s.allow_credentials = true;
  return s;
}

// ParsePort reads the API port the way a listener address would be read.
std::optional<uint16_t> ParsePort(const std::string& text) {
  auto n = qv::base::ParseUint(text);
  if (!n || *n > 65535) return std::nullopt;
  return static_cast<uint16_t>(*n);
}

uint16_t ProfilerPort() {
  // Tests run many servers at once; they move the profiler off its fixed port.
  std::string v = Env("QV_PROFILER_PORT");
  if (auto p = ParsePort(v)) return *p;
  return 6060;
}

}  // namespace

int main() {
  // A write to a closed socket (a client, Redis) must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // libcurl's global set-up is not thread-safe: do it before any thread.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // The WebSocket hub's loops, which the packages start before the entry runs;
  // here they start once the signal mask is in place, so they inherit it.
  qv::api::StartHub();
  // The host collector takes its CPU baseline now, so that the first snapshot
  // covers the time since start-up.
  qv::services::InitSystemMetrics();

  // Step 0 took the framework's mode at static initialisation (http/mode.cpp).
  // 1. The dotenv file never replaces what the environment already holds.
  qv::config::LoadStartupDotenv("../.env", ".env");
  // 2. Logging.
  qv::logging::Init();
  // 3. The configuration snapshot: warnings only.
  qv::config::Load();
  if (auto ok = qv::config::Validate(); !ok) {
    qv::logging::Fatal("Configuration error: " + ok.error());
  }
  // 4. The database (ends the process itself on failure).
  qv::db::InitDB();
  // 5. Redis, kept only when it answers now.
  qv::db::InitRedis();
  // 6. Pruning of expired rows; runs until the process ends.
  auto prune_loop = qv::db::StartPruneLoop();
  // 7-8. The master key for stored secrets, then legacy plain-text secrets.
  qv::api::InitAESKey();
  if (auto ok = qv::api::MigrateLegacySecrets(); !ok) {
    Default().Warn("failed to migrate legacy secrets", {{"error", ok.error()}});
  }
  // 10. The background services that exist in this build: the notification
  // engine, whose notifications reach the WebSocket clients.
  qv::services::InitNotificationEngine(
      [](qv::services::Notification n) { qv::api::BroadcastNotification(n); });
  // 11-13.
  LogStartupWarnings();
  // 14.
  {
    const auto policy = qv::services::GetRuntimePolicy();
    Default().Info("platform detected", {{"type", policy.type}, {"sandbox", policy.sandbox}});
  }
  // 15.
  StartClusterRole();

  // 16. The engine: access log, crash recovery, client address rule, CORS.
  qv::http::Engine engine;
  engine.Use(qv::http::AccessLogger());
  engine.Use(qv::http::Recovery());
  engine.SetMaxMultipartMemory(kMultipartMemory);
  engine.SetForwardedByClientIP(true);
  auto cors = qv::http::Cors(CorsSettingsFromEnv());
  if (!cors) qv::logging::Fatal(cors.error());
  engine.Use(*cors);
  // 17.
  qv::api::RegisterRoutes(engine);

  const std::string port_text = EnvOr("PORT", "8080");
  const std::string addr = "127.0.0.1:" + port_text;
  // 18.
  Default().Info("Quorvelane backend starting",
                 {{"addr", addr}, {"version", std::string(qv::base::Version())}});
  // 19.
  qv::services::StartHealWorker(qv::services::kHealPeriod);

  // 20. The profiler: a failure is its own ERROR line and nothing more.
  std::unique_ptr<qv::services::ProfilerServer> profiler;
  {
    qv::services::ProfilerOptions popts;
    popts.port = ProfilerPort();
    if (auto p = qv::services::StartProfiler(popts)) profiler = std::move(*p);
  }

  // 21. The API server.
  // A few I/O threads, so that cheap inline routes scale with the host; handlers that
  // block run on the worker pool.
  qv::http::ServerOptions server_options;
  server_options.io_threads =
      static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u));
  qv::http::Server server(engine, server_options);
  auto port = ParsePort(port_text);
  if (!port) {
    qv::logging::Fatal("Failed to run server: listen tcp: address " + addr + ": invalid port");
  }
  if (auto ok = server.Start("127.0.0.1", *port); !ok) {
    qv::logging::Fatal("Failed to run server: " + ok.error());
  }

  // 22. Serve until the first signal.
  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }

  // E.1-E.3.
  Default().Info("shutdown signal received", {{"signal", SignalName(sig)}});
  if (!server.Shutdown(kShutdownDeadline)) {
    Default().Error("HTTP server forced shutdown", {{"error", "context deadline exceeded"}});
  }
  Default().Info("HTTP server stopped");
  // E.4-E.5: the background services stop through their shared token, then
  // get a short grace period.
  qv::services::StopAllSubsystems();
  std::this_thread::sleep_for(kSubsystemGrace);
  Default().Info("background subsystems stopped");
  // E.6.
  if (auto* db = qv::db::DB()) {
    db->Close();
    Default().Info("database connection closed");
  }
  // E.7.
  if (qv::db::Redis() != nullptr) {
    if (auto ok = qv::db::CloseRedis(); !ok) {
      Default().Error("Redis close error", {{"error", ok.error()}});
    } else {
      Default().Info("Redis connection closed");
    }
  }
  // E.8.
  Default().Info("Quorvelane backend shutdown complete");
  std::fflush(nullptr);
  _exit(0);
}
