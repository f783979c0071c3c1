// The App owns every subsystem of the running server: it builds them in start-up order from
// the settings, hands them to whoever needs them (the route table gets them as api::Deps), and
// takes them down in the fixed shut-down order.
//
//   App app;
//   app.Start();                 // every start-up step; a fatal one ends the process
//   int sig = WaitForStopSignal();
//   app.Shutdown(sig);           // every shut-down step, through "shutdown complete"
//
// Design note. Start runs on the main thread after the stop signals are blocked, so every
// thread it starts inherits the mask. The subsystems live in the App's members and are never
// destroyed: the entry leaves with _exit after Shutdown, because some threads are not stopped
// by the shut-down sequence and end with the process (the pruning loop, the revocation
// sweeper, the hub, the cluster's offline monitor and its master or worker task, the heal
// worker's approval pollers, which wait on a decision rather than on
// the stop). What Shutdown does stop, it stops in reverse start-up order: the HTTP server, then
// the background loops through the one lifecycle token, then the database and Redis.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "api/deps.h"
#include "config/config.h"
#include "config/timings.h"
#include "crypto/secrets.h"
#include "db/database.h"
#include "db/prune.h"
#include "db/redis_client.h"
#include "db/session_store.h"
#include "http/engine.h"
#include "services/lifecycle.h"
#include "services/profiler.h"

namespace qv::http {
class Server;
}  // namespace qv::http

namespace qv::api {
class Hub;
class OIDCProvider;
class SessionKey;
class WSTicketStore;
}  // namespace qv::api

namespace qv::services {
class BackupService;
class ChannelSender;
class HealWorker;
class LogAggregator;
class MediaEnricher;
class MetricsCollector;
class MetricsRecorder;
class SmartBackupScheduler;
class NotificationEngine;
class SharedAIClient;
class PackageCatalog;
class PackageJobs;
class AppUpdateWatcher;
class SelfUpdater;
}  // namespace qv::services

namespace qv::cluster {
class ClusterManager;
class OfflineMonitor;
}  // namespace qv::cluster

namespace qv::main {

class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Start runs the start-up sequence: the host collector and the hub, the dotenv file,
  // logging, the configuration, the database, Redis, pruning, stored secrets, the cluster
  // registry, the log store, the notification engine, the metrics recorder, the smart backup
  // scheduler, the package catalogue and jobs, the update watcher, the warnings, the platform
  // line, the cluster role, the engine and its routes, the heal worker, the profiler and the API
  // server. A fatal step ends the process with its line.
  void Start();

  // Shutdown runs the shut-down sequence for the stop signal `sig` (SIGINT or SIGTERM).
  void Shutdown(int sig);

 private:
  // StartClusterRole starts the master or worker task of the configured role.
  void StartClusterRole();

  config::TimingOverrides timings_;
  std::shared_ptr<const config::ConfigSnapshot> config_;
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<services::BackupService> backups_;
  std::shared_ptr<db::RedisClient> redis_;  // null: no Redis
  std::unique_ptr<crypto::SecretCipher> cipher_;
  // The host services' shared Gemini client (made on first use); reads db_ and cipher_.
  std::unique_ptr<services::SharedAIClient> ai_client_;
  // The media metadata enricher, one for the server's life (its scan thread is joined when the
  // App ends); reads db_ and ai_client_.
  std::unique_ptr<services::MediaEnricher> enricher_;
  std::unique_ptr<db::SessionStore> sessions_;
  std::unique_ptr<api::SessionKey> session_key_;
  std::unique_ptr<services::MetricsCollector> metrics_;
  std::shared_ptr<api::Hub> hub_;
  std::unique_ptr<api::OIDCProvider> oidc_;  // the provider key, loaded before the dotenv file
  std::unique_ptr<api::WSTicketStore> tickets_;
  services::Lifecycle lifecycle_;
  std::unique_ptr<db::PruneLoop> prune_loop_;
  std::unique_ptr<cluster::ClusterManager> cluster_;
  std::unique_ptr<cluster::OfflineMonitor> cluster_monitor_;
  std::unique_ptr<services::LogAggregator> logs_;
  std::unique_ptr<services::ChannelSender> channel_sender_;  // before the engine that calls it
  std::unique_ptr<services::NotificationEngine> notifier_;
  std::unique_ptr<services::MetricsRecorder> metrics_recorder_;
  std::unique_ptr<services::SmartBackupScheduler> backup_scheduler_;
  std::unique_ptr<services::PackageJobs> package_jobs_;
  std::unique_ptr<services::PackageCatalog> packages_;
  std::unique_ptr<services::AppUpdateWatcher> update_watcher_;
  std::unique_ptr<services::SelfUpdater> self_updater_;
  std::unique_ptr<services::HealWorker> heal_;
  api::Deps deps_;
  std::unique_ptr<http::Engine> engine_;
  std::unique_ptr<services::ProfilerServer> profiler_;
  std::unique_ptr<http::Server> server_;
  std::jthread master_task_;  // the gRPC server, master role only
  std::jthread worker_task_;  // registration and heartbeats, worker role only
};

}  // namespace qv::main
