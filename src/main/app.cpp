// The server's owner: start-up and shut-down in their fixed order.
#include "main/app.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "api/auth/password.h"
#include "api/auth/session_key.h"
#include "api/oidc/provider.h"
#include "api/routes.h"
#include "api/ws/hub.h"
#include "api/ws/ticket.h"
#include "base/build_variant.h"
#include "base/exception_text.h"
#include "base/duration.h"
#include "base/text.h"
#include "cluster/grpc_server.h"
#include "cluster/offline_monitor.h"
#include "cluster/registry.h"
#include "cluster/worker_client.h"
#include "config/config.h"
#include "config/dotenv.h"
#include "config/env.h"
#include "config/mode.h"
#include "config/origins.h"
#include "config/settings.h"
#include "crypto/secrets.h"
#include "db/app_updates.h"
#include "db/database.h"
#include "db/init.h"
#include "db/legacy_secrets.h"
#include "db/redis_client.h"
#include "http/access_log.h"
#include "http/cors.h"
#include "http/recovery.h"
#include "http/server.h"
#include "logging/logger.h"
#include "platform/wsl.h"
#include "services/backup_files.h"
#include "services/backup_scheduler.h"
#include "services/backups.h"
#include "services/ai_client.h"
#include "services/gemini_key.h"
#include "services/log_store.h"
#include "services/media_enricher.h"
#include "services/metrics_recorder.h"
#include "services/notification_delivery.h"
#include "services/notifications.h"
#include "services/package_catalog.h"
#include "services/package_catalog_source.h"
#include "services/package_jobs.h"
#include "services/package_sandbox.h"
#include "services/self_heal.h"
#include "services/self_updater.h"
#include "services/service_inventory.h"
#include "services/system_metrics.h"
#include "services/update_watcher.h"

namespace qv::main {
namespace {

using logging::Attrs;
using logging::Default;

constexpr int64_t kMultipartMemory = 50LL << 20;  // 50 MiB
constexpr auto kShutdownDeadline = std::chrono::seconds(30);
constexpr auto kSubsystemGrace = std::chrono::milliseconds(500);
// The most request workers at once (see the API server's start below).
constexpr int kMaxWorkerThreads = 512;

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
  if (config::Env("WHMCS_WEBHOOK_SECRET").empty() && config::Env("BLESTA_WEBHOOK_SECRET").empty() &&
      config::Env("BILLING_WEBHOOK_SECRET").empty()) {
    Default().Warn(
        "no billing webhook secret configured",
        {{"hint", "set WHMCS_WEBHOOK_SECRET, BLESTA_WEBHOOK_SECRET, or BILLING_WEBHOOK_SECRET"}});
  }
  if (config::IsReleaseMode() && config::AllowedHosts().empty()) {
    Default().Warn("ALLOWED_HOSTS not set in production mode",
                   {{"risk", "open redirect attacks (CWE-601)"}});
  }
  if (config::Env("CSRF_DISABLED").empty() && !config::Env("CSRF_ENABLED").empty()) {
    Default().Info("CSRF_ENABLED is deprecated — CSRF is now ON by default",
                   {{"hint", "set CSRF_DISABLED=true to disable for local development"}});
  }
}

// HashClusterKey is the registry's key hasher: bcrypt at the login hashes' cost, with the
// hashing facility's own text on failure (for a key over 72 bytes, its over-long-input text).
std::expected<std::string, std::string> HashClusterKey(std::string_view key) {
  auto hash = api::HashPassword(key);
  if (!hash) return std::unexpected(std::string(api::PasswordHashErrorText(hash.error())));
  return *hash;
}

// HostName is the host's name, "localhost" when it cannot be read.
std::string HostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

// Step 16: the CORS settings, from ALLOWED_CORS_ORIGIN or discovery.
http::CorsSettings CorsSettingsFromEnv() {
  http::CorsSettings s;
  const std::string manual = config::AllowedCORSOrigin();
  if (!manual.empty()) {
    s.allow_origins = config::parseCORSOrigins(manual);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& o : s.allow_origins) list.push_back(o);
    Default().Info("CORS manual override", {{"origins", list}});
  } else {
    s.allow_origins = config::discoverOrigins();
  }
  s.allow_methods = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  s.allow_headers = {"Origin",
                     "Content-Type",
                     "Accept",
                     "Authorization",
                     "X-API-Version",
                     "X-Quorvelane-Signature",
                     "X-WHMCS-Signature",
                     "X-BLESTA-Signature"};
  s.expose_headers = {"Content-Length", "X-API-Version", "Deprecation", "Link"};
  s.allow_credentials = true;
  return s;
}

// ParsePort reads the API port the way a listener address would be read.
std::optional<uint16_t> ParsePort(const std::string& text) {
  auto n = base::ParseUint(text);
  if (!n || *n > 65535) return std::nullopt;
  return static_cast<uint16_t>(*n);
}

uint16_t ProfilerPort() {
  // Tests run many servers at once; they move the profiler off its fixed port.
  if (auto p = ParsePort(config::ProfilerPort())) return *p;
  return 6060;
}

}  // namespace

// Step 15: the cluster role, compared exactly (case-sensitive, untrimmed). The master and
// worker tasks run on threads of their own, started only for their role, so a standalone
// instance starts no gRPC machinery at all; the shut-down sequence does not stop them.
void App::StartClusterRole() {
  const std::string mode = config::ClusterMode();
  if (mode == "master") {
    cluster_monitor_ = std::make_unique<cluster::OfflineMonitor>(
        *cluster_, timings_.cluster_monitor_period.value_or(cluster::kMonitorPeriod));
    cluster::GRPCServerSettings settings;
    settings.ca_cert = config::ClusterCACert();
    settings.server_cert = config::ClusterServerCert();
    settings.server_key = config::ClusterServerKey();
    settings.host = config::GRPCHost();
    settings.port = config::GRPCPort();
    settings.psk = [] { return config::ClusterPSK(); };
    cluster::ClusterManager* registry = cluster_.get();
    master_task_ = std::jthread([registry, settings = std::move(settings)](std::stop_token) {
      try {
        auto server = cluster::NewGRPCServer(*registry, settings);
        if (!server) {
          Default().Error("failed to create gRPC server", {{"error", server.error()}});
          return;
        }
        if (auto ok = (*server)->Start(); !ok) {
          Default().Error("gRPC server error", {{"error", ok.error()}});
        }
      } catch (...) {
        Default().Error("gRPC server error",
                        {{"error", base::DescribeException(std::current_exception())}});
      }
    });
    Default().Info("cluster mode active", {{"role", "master"}});
    return;
  }
  if (mode == "worker") {
    const std::string master = config::ClusterMasterAddr();
    if (master.empty())
      logging::Fatal("CLUSTER_MODE=worker requires CLUSTER_MASTER_ADDR to be set");
    cluster::GRPCClientOptions options;
    options.ca_cert = config::ClusterCACert();
    options.client_cert = config::ClusterClientCert();
    options.client_key = config::ClusterClientKey();
    options.heartbeat_period =
        timings_.cluster_heartbeat_period.value_or(cluster::kHeartbeatPeriod);
    services::MetricsCollector* collector = metrics_.get();
    options.metrics = [collector] { return services::GetSystemMetricsCore(*collector); };
    options.cpu_cores = static_cast<int32_t>(std::thread::hardware_concurrency());
    const auto rejoin_delay = timings_.cluster_rejoin_delay.value_or(cluster::kHeartbeatPeriod);
    worker_task_ = std::jthread([master, rejoin_delay,
                                 options = std::move(options)](std::stop_token stop) {
      try {
        auto client = cluster::GRPCClient::NewGRPCClient(master, options);
        if (!client) {
          Default().Error("failed to connect to cluster master",
                          {{"error", client.error()}, {"addr", master}});
          return;
        }
        const std::string host = HostName();
        // A worker that has joined once stays a member: when its heartbeat stream breaks (the
        // master restarted, the network failed), it registers again after a pause, and keeps
        // trying until the master takes it back or the program stops. A first registration
        // that is refused ends the role, so a worker with a wrong key or certificate does not
        // knock at the master for ever.
        bool joined = false;
        std::mutex pause_mu;
        std::condition_variable_any pause;
        while (!stop.stop_requested()) {
          auto registered =
              (*client)->Register(host, host + ":" + config::ServerPort(), config::ClusterPSK(),
                                  std::string(base::Version()));
          if (!registered && !joined) {
            Default().Error("cluster registration failed", {{"error", registered.error()}});
            break;
          }
          if (!registered) {
            Default().Warn("cluster rejoin failed", {{"error", registered.error()}});
          } else {
            joined = true;
            auto beat = (*client)->StartHeartbeat(stop);
            if (beat || stop.stop_requested()) break;
            Default().Warn("cluster heartbeat loop ended", {{"error", beat.error()}});
          }
          std::unique_lock lock(pause_mu);
          pause.wait_for(lock, stop, rejoin_delay, [] { return false; });
        }
        (*client)->Close();
      } catch (...) {
        Default().Error("cluster worker task failed",
                        {{"error", base::DescribeException(std::current_exception())}});
      }
    });
    Default().Info("cluster mode active", {{"role", "worker"}, {"master_addr", master}});
    return;
  }
  Default().Info("cluster mode active", {{"role", "standalone"}});
}

App::App() = default;
App::~App() = default;

void App::Start() {
  // Periods and deadlines that tests shorten through the environment; nothing changes when
  // none is set.
  timings_ = config::ReadTimingOverrides();
  // The host collector takes its CPU baseline now, so that the first snapshot covers the time
  // since start-up; the WebSocket hub's loops start with it.
  metrics_ = std::make_unique<services::MetricsCollector>();
  {
    api::HubOptions options;
    if (timings_.ws_metrics_period) {
      options.metrics_period = *timings_.ws_metrics_period;
      options.broadcast_period = *timings_.ws_metrics_period;
    }
    services::MetricsCollector* collector = metrics_.get();
    options.metrics_source = [collector] { return services::GetSystemMetricsCore(*collector); };
    options.services_source = [] { return services::GetActiveServices(); };
    hub_ = api::Hub::Create(std::move(options));
    hub_->Start();
    tickets_ = std::make_unique<api::WSTicketStore>();
  }
  // The OpenID Connect provider's key, from the process environment alone (before the dotenv
  // file), read or made once.
  oidc_ = api::OIDCProvider::LoadOrGenerate(api::OIDCProvider::KeyPath());

  // Step 0 took the framework's mode at static initialisation (config/mode.cpp).
  // 1. The dotenv file never replaces what the environment already holds.
  config::LoadStartupDotenv("../.env", ".env");
  // 2. Logging.
  logging::Init(config::IsReleaseMode());
  // 3. The configuration snapshot: warnings only.
  config_ = config::Load();
  if (auto ok = config::Validate(config_.get()); !ok) {
    logging::Fatal("Configuration error: " + ok.error());
  }
  // 4. The database (ends the process itself on failure).
  db_ = db::InitDB();
  // The backup service on that connection (its retention thread stops with the background
  // services); the API and the backup scheduler both take their backups through it.
  backups_ = std::make_unique<services::BackupService>(services::BackupServiceOptions{
      .db = db_.get(),
      .backup_dir = services::GetBackupDir(services::GetActiveDbPath()),
      .stop = lifecycle_.Context()});
  // 5. Redis, kept only when it answers now. The session store (revocations, pending
  // two-factor secrets) works from memory without it; its cipher is set below, once the
  // master key is loaded, before any request can reach it.
  redis_ = db::ConnectRedis(db::RedisOptionsFromEnv());
  // 6. Pruning of expired rows; runs until the process ends.
  prune_loop_ = db::StartPruneLoop({.db = db_.get()});
  // 7-8. The master key for stored secrets, then legacy plain-text secrets.
  cipher_ = std::make_unique<crypto::SecretCipher>(crypto::LoadProcessCipher());
  {
    db::SessionStoreOptions options;
    options.cipher = *cipher_;
    sessions_ = std::make_unique<db::SessionStore>(redis_, std::move(options));
    sessions_->StartSweeper();
  }
  if (auto ok = db::MigrateLegacySecretsIn(*db_, *cipher_); !ok) {
    Default().Warn("failed to migrate legacy secrets", {{"error", ok.error()}});
  }
  // The owner of the shared Gemini client, for the services that ask the model; it makes no
  // client and reads nothing until the first use.
  {
    services::GeminiOptions options;
    options.base_url = config::GeminiAPIURL();
    options.timeout = timings_.gemini_timeout.value_or(options.timeout);
    ai_client_ = std::make_unique<services::SharedAIClient>(*db_, *cipher_, std::move(options));
  }
  // 9. The cluster registry, in every cluster role. Its offline monitor starts with the master
  // role (step 15): elsewhere no node can come online, so the pass would never find one.
  cluster_ = std::make_unique<cluster::ClusterManager>(cluster::ClusterManagerOptions{
      .db = db_.get(),
      .clock = nullptr,
      .hash_key = HashClusterKey,
      .offline_after = timings_.cluster_offline_after.value_or(cluster::kOfflineAfter)});
  cluster_->Init();
  // The media metadata enricher: it starts nothing until a scan is asked for.
  {
    services::MediaEnricherOptions options{.db = db_.get(), .ai = ai_client_.get()};
    if (timings_.enrich_batch_pause) options.pause = *timings_.enrich_batch_pause;
    enricher_ = std::make_unique<services::MediaEnricher>(options);
  }
  // 10. The background services that exist in this build: the log store (following the
  // system journal when journalctl is on PATH), then the notification engine, whose
  // notifications reach the WebSocket clients and the enabled delivery channels.
  logs_ = services::InitLogAggregator(
      lifecycle_.Context(), config::Env("PATH"),
      timings_.journal_restart_delay.value_or(services::kJournalRestartDelay));
  {
    services::ChannelSenderOptions sender;
    sender.db = db_.get();
    sender.cipher = cipher_.get();
    sender.telegram_base = config::TelegramAPIURL();
    sender.retry_wait = timings_.notify_retry_wait.value_or(sender.retry_wait);
    sender.post_timeout = timings_.notify_post_timeout.value_or(sender.post_timeout);
    channel_sender_ = std::make_unique<services::ChannelSender>(std::move(sender));

    services::NotificationEngineOptions options;
    std::shared_ptr<api::Hub> hub = hub_;
    options.dispatch = [hub](services::Notification n) { hub->BroadcastNotification(n); };
    services::MetricsCollector* collector = metrics_.get();
    options.metrics = [collector] { return services::GetSystemMetricsCore(*collector); };
    options.db = db_.get();
    options.deliverer = channel_sender_->Deliverer();
    if (timings_.rule_eval_period) options.evaluation_period = *timings_.rule_eval_period;
    options.context = lifecycle_.Context();
    notifier_ = std::make_unique<services::NotificationEngine>(std::move(options));
    notifier_->Start(lifecycle_.Context());
  }
  // The metrics history recorder, after the notification engine.
  {
    services::MetricsRecorderOptions options;
    options.db = db_.get();
    services::MetricsCollector* collector = metrics_.get();
    options.metrics = [collector] { return services::GetSystemMetricsCore(*collector); };
    options.context = lifecycle_.Context();
    if (timings_.metrics_first_delay) options.first_delay = *timings_.metrics_first_delay;
    if (timings_.metrics_record_period) options.period = *timings_.metrics_record_period;
    metrics_recorder_ = std::make_unique<services::MetricsRecorder>(std::move(options));
    metrics_recorder_->InitMetricsRecorder();
  }
  // The smart backup scheduler: the Gemini key only gates its recalculations (the request goes
  // through the shared client), and its executor takes backups through the backup service,
  // keeping only the error.
  {
    services::SmartBackupSchedulerOptions options;
    options.db = db_.get();
    db::Database* db = db_.get();
    const crypto::SecretCipher* cipher = cipher_.get();
    options.key_resolver = [db, cipher] { return services::GetDecryptedGeminiKey(*db, *cipher); };
    services::BackupService* backups = backups_.get();
    options.executor = [backups]() -> std::string {
      auto made = backups->PerformSystemBackup();
      return made ? std::string() : made.error();
    };
    options.ask = services::AskSharedAIClient(*ai_client_);
    options.context = lifecycle_.Context();
    if (timings_.backup_first_check) options.first_check = *timings_.backup_first_check;
    if (timings_.backup_recalc_period) options.recalc_period = *timings_.backup_recalc_period;
    if (timings_.backup_due_check) options.due_check = *timings_.backup_due_check;
    backup_scheduler_ = std::make_unique<services::SmartBackupScheduler>(std::move(options));
    backup_scheduler_->InitSmartBackupScheduler();
  }
  // The package catalogue and its job runner; the catalogue becomes the service layer's
  // loader, so the service list and the sandbox step read it from here on. Then the update
  // watcher, which reads the catalogue.
  {
    const std::string exe_dir = services::ResolveExecutableDir();
    services::PackageJobsOptions jobs;
    jobs.context = lifecycle_.Context();
    jobs.exe_dir = exe_dir;
    jobs.linger = timings_.package_job_linger.value_or(jobs.linger);
    jobs.apply_sandbox = [](const std::string& id) { return services::ApplyPackageSandbox(id); };
    db::Database* db = db_.get();
    jobs.clear_update_state = [db](const std::string& id) -> std::expected<void, std::string> {
      auto ok = db::AppUpdateStore(*db).Delete(id);
      if (!ok) return std::unexpected(ok.error().message);
      return {};
    };
    // The check after an install goes to the watcher built below, before any job can run.
    jobs.refresh_update = [this](const std::string& id) {
      if (update_watcher_) update_watcher_->RefreshPackageUpdateByID(id);
    };
    package_jobs_ = std::make_unique<services::PackageJobs>(std::move(jobs));
    services::PackageCatalogOptions catalog_options;
    catalog_options.exe_dir = exe_dir;
    catalog_options.db = db_.get();
    catalog_options.jobs = package_jobs_.get();
    packages_ = std::make_unique<services::PackageCatalog>(std::move(catalog_options));
    services::PackageCatalog* catalog = packages_.get();
    services::SetPackageCatalogLoader([catalog] { return catalog->GetPackages(); });
  }
  // The update watcher: changed packages reach the WebSocket clients, new updates become
  // notifications.
  {
    services::AppUpdateWatcherOptions options;
    services::PackageCatalog* catalog = packages_.get();
    options.catalog = [catalog] { return catalog->GetPackages(); };
    options.db = db_.get();
    options.notifier = notifier_.get();
    std::shared_ptr<api::Hub> hub = hub_;
    options.callback = [hub](const std::vector<std::string>& names) {
      hub->BroadcastMarketplaceUpdates(names);
    };
    update_watcher_ = std::make_unique<services::AppUpdateWatcher>(std::move(options));
    update_watcher_->Start(lifecycle_.Context());
  }
  // 11-13.
  LogStartupWarnings();
  // 14.
  {
    const auto policy = platform::GetRuntimePolicy();
    Default().Info("platform detected", {{"type", policy.type}, {"sandbox", policy.sandbox}});
  }
  // 15.
  StartClusterRole();

  // 16. The engine: access log, crash recovery, client address rule, CORS.
  engine_ = std::make_unique<http::Engine>();
  engine_->Use(http::AccessLogger());
  engine_->Use(http::Recovery());
  engine_->SetMaxMultipartMemory(kMultipartMemory);
  engine_->SetForwardedByClientIP(true);
  auto cors = http::Cors(CorsSettingsFromEnv());
  if (!cors) logging::Fatal(cors.error());
  engine_->Use(*cors);
  // 17. The routes, built from the subsystems.
  deps_.db = db_.get();
  deps_.redis = redis_.get();
  deps_.sessions = sessions_.get();
  deps_.cipher = cipher_.get();
  session_key_ = std::make_unique<api::SessionKey>(api::SessionKey::FromEnvironment());
  deps_.session_key = session_key_.get();
  deps_.metrics = metrics_.get();
  deps_.hub = hub_;
  deps_.tickets = tickets_.get();
  deps_.logs = logs_.get();
  deps_.notifier = notifier_.get();
  deps_.backups = backups_.get();
  deps_.ai = ai_client_.get();
  deps_.cluster = cluster_.get();
  deps_.oidc = oidc_.get();
  deps_.backup_scheduler = backup_scheduler_.get();
  deps_.packages = packages_.get();
  deps_.package_jobs = package_jobs_.get();
  // The self-updater's version file and deployment script, beside the installation.
  if (timings_.deploy_timeout) {
    self_updater_ = std::make_unique<services::SelfUpdater>(
        services::SelfUpdater::ResolvePaths(), *timings_.deploy_timeout,
        base::FormatDuration(*timings_.deploy_timeout));
  } else {
    self_updater_ = std::make_unique<services::SelfUpdater>(services::SelfUpdater::ResolvePaths());
  }
  deps_.self_updater = self_updater_.get();
  deps_.media = enricher_.get();
  api::RegisterRoutes(*engine_, deps_);

  const std::string port_text = config::ServerPort();
  const std::string addr = "127.0.0.1:" + port_text;
  // 18.
  Default().Info("Quorvelane backend starting",
                 {{"addr", addr}, {"version", std::string(base::Version())}});
  // 19.
  {
    services::HealWorkerOptions options;
    options.db = db_.get();
    options.context = lifecycle_.Context();
    options.notifier = notifier_.get();
    options.approval_poll = timings_.heal_approval_poll.value_or(services::kApprovalPoll);
    heal_ = std::make_unique<services::HealWorker>(std::move(options));
    heal_->StartHealWorker(timings_.heal_period.value_or(services::kHealPeriod));
  }

  // 20. The profiler: a failure is its own ERROR line and nothing more.
  {
    services::ProfilerOptions popts;
    popts.port = ProfilerPort();
    if (auto p = services::StartProfiler(popts)) profiler_ = std::move(*p);
  }

  // 21. The API server. A few I/O threads, so that cheap inline routes scale with the host;
  // handlers that block run on the worker pool.
  http::ServerOptions server_options;
  server_options.print_routes = !config::IsReleaseMode();
  server_options.io_threads =
      static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u));
  server_options.body_timeout = timings_.http_body_timeout.value_or(server_options.body_timeout);
  // A handler that calls an outside service (Gemini, GitHub, Google, the torrent daemon, a
  // delivery channel) holds its worker until that service answers or its deadline passes, so
  // the bound leaves room for many such calls besides the quick routes: with 32, a few dozen
  // silent outside calls queued every other pooled request (a session read with Redis) behind
  // them. The pool still starts small and grows only with the load.
  server_options.worker_threads = kMaxWorkerThreads;
  server_ = std::make_unique<http::Server>(*engine_, server_options);
  auto port = ParsePort(port_text);
  if (!port) {
    logging::Fatal("Failed to run server: listen tcp: address " + addr + ": invalid port");
  }
  if (auto ok = server_->Start("127.0.0.1", *port); !ok) {
    logging::Fatal("Failed to run server: " + ok.error());
  }
}

void App::Shutdown(int sig) {
  // E.1-E.3.
  Default().Info("shutdown signal received", {{"signal", SignalName(sig)}});
  if (!server_->Shutdown(kShutdownDeadline)) {
    Default().Error("HTTP server forced shutdown", {{"error", "context deadline exceeded"}});
  }
  Default().Info("HTTP server stopped");
  // E.4-E.5: the background services stop through their shared token, then get a short grace
  // period.
  lifecycle_.StopAll();
  std::this_thread::sleep_for(timings_.subsystem_grace.value_or(kSubsystemGrace));
  Default().Info("background subsystems stopped");
  // E.6.
  if (db_) {
    db_->Close();
    Default().Info("database connection closed");
  }
  // E.7.
  if (redis_) {
    if (auto ok = redis_->Close(); !ok) {
      Default().Error("Redis close error", {{"error", ok.error()}});
    } else {
      Default().Info("Redis connection closed");
    }
  }
  // E.8.
  Default().Info("Quorvelane backend shutdown complete");
}

}  // namespace qv::main
