// The notification engine: the one place where the server raises a notification. Every
// notification is stored in `notifications`, handed synchronously to the broadcast callback
// (the WebSocket hub in the running server) and then offered to each enabled delivery channel.
// The engine also evaluates the administrator's threshold rules against the live host metrics
// once a minute, raising at most one notification per rule every five minutes.
//
//   qv::services::InitNotificationEngine([](qv::services::Notification n) { Broadcast(n); });
//   if (auto* engine = qv::services::Notifier()) {
//     engine->Dispatch({.Level = "warning", .Title = "Disk", .Message = "almost full"});
//   }
//
// Design note. Producers: any thread may call Dispatch (the rule pass, the self-heal worker, the
// update watcher, request handlers). Dispatch runs the INSERT, then the broadcast callback in
// the caller's thread (it must not block), then copies the channel list under the read lock and
// starts one detached thread per channel for the installed ChannelDeliverer; nothing joins those
// threads (each owns copies of the channel and the notification, and the database handle stays
// safe after close). With no deliverer installed, or no enabled channel, no thread starts.
// The evaluation loop is one thread owned by the engine; it waits on a ticker that wakes on the
// lifecycle token or on the engine's destruction, so a stop ends it between passes. Locks:
// `evalMu_` serialises passes and guards `lastEvaluation_`; `mu_` (reader/writer) guards the rule
// and channel lists and the deliverer. `evalMu_` may be held while `mu_` is taken, never the
// other way round.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "logging/logger.h"
#include "models/system_metrics.h"
#include "services/notification_channel.h"

namespace qv::services {

// NotificationType names a level: "info", "success", "warning" or "critical" (not checked).
using NotificationType = std::string;

// Notification is one raised notification (also the broadcast input and the list item).
struct Notification {
  int64_t ID = 0;                 // row id; 0 until stored
  std::optional<int64_t> UserID;  // addressed user; every sender leaves it absent
  NotificationType Level;
  std::string Title;
  std::string Message;
  bool Read = false;
  std::string CreatedAt;  // as the sender gave it (empty), or the row's time when read back

  bool operator==(const Notification&) const = default;

  // ToJSON writes "id", "user_id" (left out when absent), "level", "title", "message", "read",
  // "created_at" in that order.
  nlohmann::ordered_json ToJSON() const;
};

// NotificationRule is one threshold rule (a row of notification_rules).
struct NotificationRule {
  int64_t ID = 0;
  std::string Name;            // becomes the notification's title
  std::string ConditionType;   // "cpu_usage", "memory_usage", "disk_usage", "service_down"
  std::string ConditionValue;  // threshold in percent, decimal text
  std::string Level;           // level of the raised notification
  bool Enabled = false;
  std::string CreatedAt;

  bool operator==(const NotificationRule&) const = default;

  // ToJSON writes "id", "name", "condition_type", "condition_value", "level", "enabled",
  // "created_at" in that order.
  nlohmann::ordered_json ToJSON() const;
};

// DispatchFn receives every dispatched notification, with its ID set (0 when the INSERT
// failed). Called synchronously inside Dispatch; must not block.
using DispatchFn = std::function<void(Notification)>;

// ChannelDeliverer delivers one notification to one channel and records the outcome. The
// engine calls it in a thread of its own per channel; it must not throw (a throw is logged).
using ChannelDeliverer = std::function<void(const NotificationChannel&, const Notification&)>;

// MetricsSource returns one live metrics snapshot.
using MetricsSource = std::function<models::SystemMetrics()>;

// NotificationEngineOptions are the engine's collaborators and periods; the defaults are the
// running server's.
struct NotificationEngineOptions {
  DispatchFn dispatch;                 // may be empty: nothing is broadcast
  ChannelDeliverer deliverer;          // may be empty: nothing is delivered
  MetricsSource metrics;               // empty: GetSystemMetricsCore
  const base::Clock* clock = nullptr;  // null: the system clock; cooldowns use Steady()
  std::chrono::nanoseconds evaluation_period = std::chrono::seconds(60);
  std::chrono::nanoseconds cooldown = std::chrono::seconds(300);
};

// NotificationEngine is constructible on its own (tests); the server's instance is Notifier().
// All public members are thread-safe.
class NotificationEngine {
 public:
  explicit NotificationEngine(NotificationEngineOptions options = {});
  // The destructor stops the evaluation loop, if started, and waits for it. Delivery threads
  // already started are not waited for.
  ~NotificationEngine();
  NotificationEngine(const NotificationEngine&) = delete;
  NotificationEngine& operator=(const NotificationEngine&) = delete;

  // Dispatch stores `notification` ("INSERT INTO notifications (user_id, level, title,
  // message) ..."; read and created_at take the column defaults), sets its ID to the new row id
  // (on failure logs "failed to persist notification" and keeps the sender's ID), calls the
  // dispatch callback, then starts one delivery per enabled channel. Never fails towards the
  // caller.
  void Dispatch(Notification notification);

  // ReloadRules reloads the enabled rules, then the enabled channels (loadRules, loadChannels).
  void ReloadRules();

  // loadRules replaces the rule list with the enabled rows of notification_rules, in table
  // order, and logs "loaded active rules" with `count`. A failing query logs "failed to load
  // rules" and keeps the old list; a row with a NULL text column is left out.
  void loadRules();

  // loadChannels is loadRules for notification_channels ("failed to load channels", no count).
  void loadChannels();

  // evaluateRules runs one rule pass: one metrics snapshot (taken even when no rule is
  // loaded), then every rule in order; a rule inside its cooldown is skipped, a rule that fires
  // (see RuleMessage; an unreadable threshold counts as 0) has its time stored and its
  // notification dispatched with the rule's level and name as title. The loop calls it every
  // period; passes never overlap.
  void evaluateRules();

  // StartEvaluationLoop starts the evaluation loop in a thread owned by the engine: the first
  // pass comes one period after the start, then one per period, until `context` is stopped
  // (logs "shutdown signal received, stopping") or the engine is destroyed. Later calls do
  // nothing.
  void StartEvaluationLoop(std::stop_token context);

  // SetChannelDeliverer installs (or, with an empty function, removes) the channel deliverer
  // for the dispatches that follow.
  void SetChannelDeliverer(ChannelDeliverer deliverer);

  // Rules and Channels return copies of the loaded lists.
  std::vector<NotificationRule> Rules() const;
  std::vector<NotificationChannel> Channels() const;

 private:
  void evaluationLoop(std::stop_token context, std::stop_token own);

  mutable std::shared_mutex mu_;
  std::mutex evalMu_;
  std::vector<NotificationRule> rules_;        // guarded by mu_
  std::vector<NotificationChannel> channels_;  // guarded by mu_
  const DispatchFn dispatchFn_;
  std::map<std::string, std::chrono::steady_clock::time_point> lastEvaluation_;  // evalMu_
  ChannelDeliverer deliverer_;                                                   // guarded by mu_
  const MetricsSource metrics_;
  const base::Clock& clock_;
  const std::chrono::nanoseconds evaluation_period_;
  const std::chrono::nanoseconds cooldown_;
  const logging::Logger log_;
  std::once_flag loop_once_;
  std::jthread loop_;  // last member: stopped and joined first
};

// InitNotificationEngine creates the process-wide engine with `dispatchFn` (and `deliverer`,
// when given), makes it Notifier(), loads the rules and then the channels, starts the
// evaluation loop on the lifecycle token (SubsystemContext) and logs "notification engine
// initialized". Only the first call does anything; the engine lives for the rest of the
// process.
void InitNotificationEngine(DispatchFn dispatchFn, ChannelDeliverer deliverer = {});

// Notifier returns the process-wide engine, or null before InitNotificationEngine. Callers
// skip their notification when it is null.
NotificationEngine* Notifier();

// SetNotifierForTest makes `engine` (not owned; may be null) what Notifier() returns.
void SetNotifierForTest(NotificationEngine* engine);

}  // namespace qv::services
