// What the API's handlers are built from: the server's subsystems, handed over by their owner
// (the App in src/main) when the routes are registered. Every handler that reads a subsystem
// is made by a factory of one form, `MakeX(const Deps&)`, which captures what it needs; tests
// build handlers from a Deps of their own parts.
//
//   Deps deps{.db = &database, .metrics = &collector};
//   engine.GET("/system/metrics", MakeGetSystemMetrics(deps));
//
// The pointed-to objects must outlive every handler made from them (the owner keeps them for
// the life of the process).
#pragma once

#include <memory>

namespace qv::crypto {
class SecretCipher;
}  // namespace qv::crypto

namespace qv::db {
class Database;
class RedisClient;
class SessionStore;
}  // namespace qv::db

namespace qv::services {
class SelfUpdater;
class LogAggregator;
class MediaEnricher;
class MetricsCollector;
class BackupService;
class NotificationEngine;
class SharedAIClient;
class SmartBackupScheduler;
class PackageCatalog;
class PackageJobs;
}  // namespace qv::services

namespace qv::cluster {
class ClusterManager;
}  // namespace qv::cluster

namespace qv::api {

class Hub;
class OIDCProvider;
class SessionKey;
class WSTicketStore;

struct Deps {
  db::Database* db = nullptr;            // the one connection; null answers as closed
  db::RedisClient* redis = nullptr;      // null: no Redis (the readiness probe says "disabled")
  db::SessionStore* sessions = nullptr;  // revocations, pending two-factor secrets
  const crypto::SecretCipher* cipher = nullptr;   // stored secrets under the master key
  const SessionKey* session_key = nullptr;        // signs and checks session tokens; null: none
  services::MetricsCollector* metrics = nullptr;  // the live host collector
  std::shared_ptr<Hub> hub = nullptr;             // the WebSocket hub
  WSTicketStore* tickets = nullptr;               // the hub's single-use tickets
  services::LogAggregator* logs = nullptr;        // the log store; null: not initialized
  // The notification engine: reloads rules and channels, runs channel tests; null: rule and
  // channel changes are only stored.
  services::NotificationEngine* notifier = nullptr;
  // The backup service: copies, retention and the chunked-upload lock; null: the backup routes
  // answer 500.
  services::BackupService* backups = nullptr;
  // The shared Gemini client's owner: the stored model and key, and the options (address,
  // time-outs) of every Gemini client; null: the defaults, with the address from the settings.
  services::SharedAIClient* ai = nullptr;
  cluster::ClusterManager* cluster = nullptr;  // the node registry; null: answers 503
  // The OpenID Connect provider's key and nonce memo; null answers as a provider without a key.
  OIDCProvider* oidc = nullptr;
  // The smart backup scheduler: status, mode switches, recalculations; null: the schedule
  // routes read and store the settings row only.
  services::SmartBackupScheduler* backup_scheduler = nullptr;
  // The package catalogue and the package job table; null: the marketplace answers that the
  // catalogue cannot be loaded, and no job is tracked.
  services::PackageCatalog* packages = nullptr;
  services::PackageJobs* package_jobs = nullptr;
  // The self-updater's files and deployment runs; null: the check reads the relative default
  // version file and a run answers that the deployment script is missing.
  services::SelfUpdater* self_updater = nullptr;
  // The media metadata enricher (scans, their status, the stored rows); null: scans refuse.
  services::MediaEnricher* media = nullptr;
};

}  // namespace qv::api
