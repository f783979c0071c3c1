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
class LogAggregator;
class MediaEnricher;
class MetricsCollector;
class NotificationEngine;
class SharedAIClient;
}  // namespace qv::services

namespace qv::api {

class Hub;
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
  // The shared Gemini client's owner: the stored model and key, and the options (address,
  // time-outs) of every Gemini client; null: the defaults, with the address from the settings.
  services::SharedAIClient* ai = nullptr;
  // The media metadata enricher (scans, their status, the stored rows); null: scans refuse.
  services::MediaEnricher* media = nullptr;
};

}  // namespace qv::api
