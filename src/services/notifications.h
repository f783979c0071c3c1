// The notification engine: the one place where the server raises a notification. Every
// notification is stored in `notifications`, handed synchronously to the broadcast callback
// (the WebSocket hub in the running server) and then offered to each enabled delivery channel.
// The engine also evaluates the administrator's threshold rules against the live host metrics
// once a minute, raising at most one notification per rule every five minutes.
//
//   NotificationEngine engine({.dispatch = Broadcast, .metrics = Snapshot, .context = token});
//   engine.Start(token);
//   engine.Dispatch({.Level = "warning", .Title = "Disk", .Message = "almost full"});
//
// Design note. Producers: any thread may call Dispatch (the rule pass, the self-heal worker, the
// update watcher, request handlers). Dispatch runs the INSERT, then the broadcast callback in
// the caller's thread (it must not block), then copies the channel list and the deliverer under
// the read lock and queues one delivery per enabled channel (each owns copies of the
// deliverer, the channel and the notification). With no deliverer installed, or no enabled
// channel, nothing is queued and no thread starts.
// Consumers: the engine's delivery workers, at most `delivery_workers` threads. One starts when
// a delivery is queued while no worker is idle, so an engine that never delivers has none; once
// started, a worker lives until the stop. The queue is first in, first out: one worker delivers
// in dispatch order, several may overlap and finish out of order, and a slow channel holds up
// only the worker it is on. The queue holds at most `delivery_queue_capacity` deliveries;
// Dispatch never waits for room: a delivery that does not fit is dropped with a WARN line that
// names the channel and the notification (never the channel's config). A worker calls the
// deliverer with no engine lock held; whatever the deliverer throws is logged and the worker
// goes on with the next delivery.
// Stopping: the delivery stop comes from the lifecycle token (`context` in the options) or from
// the destructor. From then on Dispatch queues nothing (a WARN line per delivery), deliveries
// already running finish, and the first worker to see the stop drops what is still queued with
// one WARN line giving the count; nothing queued runs after the stop. The destructor stops and
// joins the evaluation loop, then the workers. Nothing is detached.
// The evaluation loop is one thread owned by the engine; it waits on a ticker that wakes on the
// lifecycle token or on the engine's destruction, so a stop ends it between passes. Locks:
// `evalMu_` serialises passes and guards `lastEvaluation_`; `mu_` (reader/writer) guards the rule
// and channel lists and the deliverer; `queueMu_` guards the delivery queue, the worker list and
// the idle count. `evalMu_` may be held while `mu_` is taken, never the other way round; no
// other lock is taken while `queueMu_` is held, and the deliverer runs with none of them held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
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

namespace qv::db {
class Database;
}  // namespace qv::db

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
// engine calls it on one of its delivery workers, with no engine lock held, and may call it for
// several channels at once; it must not throw (a throw is logged and the worker goes on).
using ChannelDeliverer = std::function<void(const NotificationChannel&, const Notification&)>;

// MetricsSource returns one live metrics snapshot.
using MetricsSource = std::function<models::SystemMetrics()>;

// NotificationEngineOptions are the engine's collaborators and periods; the defaults are the
// running server's.
struct NotificationEngineOptions {
  db::Database* db = nullptr;          // notifications, rules, channels; null: as closed
  DispatchFn dispatch;                 // may be empty: nothing is broadcast
  ChannelDeliverer deliverer;          // may be empty: nothing is delivered
  MetricsSource metrics;               // empty: the rule pass is skipped
  const base::Clock* clock = nullptr;  // null: the system clock; cooldowns use Steady()
  std::chrono::nanoseconds evaluation_period = std::chrono::seconds(60);
  std::chrono::nanoseconds cooldown = std::chrono::seconds(300);
  std::size_t delivery_workers = 4;            // most delivery threads at once; 0 counts as 1
  std::size_t delivery_queue_capacity = 1024;  // most deliveries waiting; 0 counts as 1
  std::stop_token context;  // its stop ends delivery (see the design note); empty: never stops
};

// NotificationEngine is constructible on its own (tests); the server's belongs to its owner.
// All public members are thread-safe.
class NotificationEngine {
 public:
  explicit NotificationEngine(NotificationEngineOptions options = {});
  // The destructor stops the evaluation loop, if started, and waits for it; then stops delivery
  // and waits for the deliveries that are running. Queued ones are dropped (logged).
  ~NotificationEngine();
  NotificationEngine(const NotificationEngine&) = delete;
  NotificationEngine& operator=(const NotificationEngine&) = delete;

  // Dispatch stores `notification` ("INSERT INTO notifications (user_id, level, title,
  // message) ..."; read and created_at take the column defaults), sets its ID to the new row id
  // (on failure logs "failed to persist notification" and keeps the sender's ID), calls the
  // dispatch callback, then queues one delivery per enabled channel. Never waits for a delivery
  // and never fails towards the caller: a delivery that finds the queue full ("notification
  // delivery queue full, delivery dropped") or comes after the stop ("notification delivery
  // dropped after stop") is logged at WARN with "channel", "notification_id" and
  // "notification_type" (the level).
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
  // nothing. A failure outside a pass ends the loop with "rule evaluation loop failed".
  void StartEvaluationLoop(std::stop_token context);

  // Start is the server's start-up of the engine: loads the rules and then the channels,
  // starts the evaluation loop on `context` (the lifecycle token, which also ends delivery when
  // the options carry it too) and logs "notification engine initialized". Call once.
  void Start(std::stop_token context);

  // TestChannel delivers the channel test's notification (ID 0, level "info", stamped with the
  // current time) to `channel`, enabled or not, through the installed deliverer, in the
  // caller's thread, and returns when the deliverer has returned (the outcome is in the
  // delivery log only). With no deliverer installed nothing is sent. Never throws.
  void TestChannel(const NotificationChannel& channel);

  // SetChannelDeliverer installs (or, with an empty function, removes) the channel deliverer
  // for the dispatches that follow.
  void SetChannelDeliverer(ChannelDeliverer deliverer);

  // Rules and Channels return copies of the loaded lists.
  std::vector<NotificationRule> Rules() const;
  std::vector<NotificationChannel> Channels() const;

 private:
  // Delivery is one queued call of the deliverer.
  struct Delivery {
    ChannelDeliverer deliverer;
    NotificationChannel channel;
    Notification notification;
  };
  // RequestStop is the lifecycle token's stop callback: it stops delivery.
  struct RequestStop {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };

  void evaluationLoop(std::stop_token context, std::stop_token own);
  // queueDeliveries queues one delivery per channel, starting workers as needed, and logs what
  // it could not queue.
  void queueDeliveries(const std::vector<NotificationChannel>& channels,
                       const ChannelDeliverer& deliverer, const Notification& notification);
  // deliveryWorker is a worker's thread body: deliverNext until it returns false.
  void deliveryWorker(std::stop_token stop);
  // deliverNext waits for a delivery and runs it (true), or, on the stop, drops what is queued
  // and returns false.
  bool deliverNext(const std::stop_token& stop);

  mutable std::shared_mutex mu_;
  std::mutex evalMu_;
  std::vector<NotificationRule> rules_;        // guarded by mu_
  std::vector<NotificationChannel> channels_;  // guarded by mu_
  const DispatchFn dispatchFn_;
  std::map<std::string, std::chrono::steady_clock::time_point> lastEvaluation_;  // evalMu_
  ChannelDeliverer deliverer_;                                                   // guarded by mu_
  const MetricsSource metrics_;
  db::Database* const db_;
  const base::Clock& clock_;
  const std::chrono::nanoseconds evaluation_period_;
  const std::chrono::nanoseconds cooldown_;
  const logging::Logger log_;
  const std::size_t max_workers_;
  const std::size_t queue_capacity_;
  std::mutex queueMu_;
  std::condition_variable_any queueCv_;
  std::deque<Delivery> queue_;         // guarded by queueMu_
  std::size_t idle_ = 0;               // workers waiting for a delivery; guarded by queueMu_
  std::vector<std::jthread> workers_;  // guarded by queueMu_
  std::stop_source deliveryStop_;
  std::stop_callback<RequestStop> onContext_;  // after deliveryStop_: deregistered before it dies
  std::once_flag loop_once_;
  std::jthread loop_;  // last member: stopped and joined first
};

}  // namespace qv::services
