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
// sweeper, the hub, the heal worker's approval pollers, which wait on a decision rather than on
// the stop). What Shutdown does stop, it stops in reverse start-up order: the HTTP server, then
// the background loops through the one lifecycle token, then the database and Redis.
#pragma once

#include <chrono>
#include <memory>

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
class SessionKey;
class WSTicketStore;
}  // namespace qv::api

namespace qv::services {
class ChannelSender;
class HealWorker;
class LogAggregator;
class MediaEnricher;
class MetricsCollector;
class MetricsRecorder;
class NotificationEngine;
class SharedAIClient;
}  // namespace qv::services

namespace qv::main {

class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Start runs the start-up sequence: the host collector and the hub, the dotenv file,
  // logging, the configuration, the database, Redis, pruning, stored secrets, the log store,
  // the notification engine, the metrics recorder, the warnings, the platform and cluster lines,
  // the engine and its routes, the heal worker,
  // the profiler and the API server. A fatal step ends the process with its line.
  void Start();

  // Shutdown runs the shut-down sequence for the stop signal `sig` (SIGINT or SIGTERM).
  void Shutdown(int sig);

 private:
  config::TimingOverrides timings_;
  std::shared_ptr<const config::ConfigSnapshot> config_;
  std::unique_ptr<db::Database> db_;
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
  std::unique_ptr<api::WSTicketStore> tickets_;
  services::Lifecycle lifecycle_;
  std::unique_ptr<db::PruneLoop> prune_loop_;
  std::unique_ptr<services::LogAggregator> logs_;
  std::unique_ptr<services::ChannelSender> channel_sender_;  // before the engine that calls it
  std::unique_ptr<services::NotificationEngine> notifier_;
  std::unique_ptr<services::MetricsRecorder> metrics_recorder_;
  std::unique_ptr<services::HealWorker> heal_;
  api::Deps deps_;
  std::unique_ptr<http::Engine> engine_;
  std::unique_ptr<services::ProfilerServer> profiler_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace qv::main
