// The notification engine: storing, broadcasting and delivering notifications (the bounded
// delivery queue and its workers), loading rules and channels, and the once-a-minute rule
// evaluation loop. The header's design note says who runs what and how it stops.
#include "services/notifications.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <expected>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/exception_text.h"
#include "db/database.h"
#include "services/lifecycle.h"
#include "services/notification_payloads.h"
#include "services/notification_rules.h"
#include "services/system_metrics.h"
#include "services/ticker.h"

namespace qv::services {
namespace {

// Stands in for a query result when the engine has no database handle, so callers need only one
// error path.
db::Error NoDatabase() { return db::Error{std::string(db::kClosedMessage), 0}; }

// Text reads a column that must hold a value; NULL (which the record cannot hold) is nullopt.
std::optional<std::string> Text(const db::Row& row, int i) {
  if (row.IsNull(i)) return std::nullopt;
  return row.Text(i);
}

// The indexes follow the column order of the SELECT in loadRules, and the two must change
// together. A NULL in one of the columns makes the whole row unusable, and the loader then skips
// it.
std::optional<NotificationRule> ReadRule(const db::Row& row) {
  auto name = Text(row, 1), type = Text(row, 2), value = Text(row, 3), level = Text(row, 4),
       created = Text(row, 6);
  if (row.IsNull(0) || row.IsNull(5) || !name || !type || !value || !level || !created) {
    return std::nullopt;
  }
  return NotificationRule{row.Int(0), *name, *type, *value, *level, row.Int(5) != 0, *created};
}

// Tied in the same way to the SELECT in loadChannels. Config is carried over as stored; opening it
// is left to the deliverer.
std::optional<NotificationChannel> ReadChannel(const db::Row& row) {
  auto name = Text(row, 1), type = Text(row, 2), config = Text(row, 3), created = Text(row, 5);
  if (row.IsNull(0) || row.IsNull(4) || !name || !type || !config || !created) {
    return std::nullopt;
  }
  return NotificationChannel{row.Int(0), *name, *type, *config, row.Int(4) != 0, *created};
}

// DroppedAttrs names a delivery that was not queued: the channel and the notification, never
// the channel's config.
logging::Attrs DroppedAttrs(const NotificationChannel& channel, const Notification& n) {
  return {{"channel", channel.Name}, {"notification_id", n.ID}, {"notification_type", n.Level}};
}

}  // namespace

nlohmann::ordered_json Notification::ToJSON() const {
  nlohmann::ordered_json j;
  j["id"] = ID;
  // Left out altogether, not written as null, when the notification belongs to no particular user.
  if (UserID) j["user_id"] = *UserID;
  j["level"] = Level;
  j["title"] = Title;
  j["message"] = Message;
  j["read"] = Read;
  j["created_at"] = CreatedAt;
  return j;
}

nlohmann::ordered_json NotificationRule::ToJSON() const {
  return nlohmann::ordered_json{{"id", ID},
                                {"name", Name},
                                {"condition_type", ConditionType},
                                {"condition_value", ConditionValue},
                                {"level", Level},
                                {"enabled", Enabled},
                                {"created_at", CreatedAt}};
}

// Workers and capacity are raised to at least 1: with no worker nothing queued would be delivered,
// and with no capacity each delivery would be dropped. No thread starts here. onContext_ is given
// the address of deliveryStop_, which must therefore be constructed before it.
NotificationEngine::NotificationEngine(NotificationEngineOptions options)
    : dispatchFn_(std::move(options.dispatch)),
      deliverer_(std::move(options.deliverer)),
      metrics_(std::move(options.metrics)),
      db_(options.db),
      clock_(options.clock ? *options.clock : base::SystemClock::Instance()),
      evaluation_period_(options.evaluation_period),
      cooldown_(options.cooldown),
      log_(logging::ForDomain("notifications", "engine")),
      max_workers_(std::max<std::size_t>(options.delivery_workers, 1)),
      queue_capacity_(std::max<std::size_t>(options.delivery_queue_capacity, 1)),
      onContext_(std::move(options.context), RequestStop{&deliveryStop_}) {}

// The evaluation loop is stopped and joined first, because a pass still running may call Dispatch
// and so queue deliveries or start workers. Only then are the workers told to stop.
NotificationEngine::~NotificationEngine() {
  loop_.request_stop();
  if (loop_.joinable()) loop_.join();
  deliveryStop_.request_stop();
  std::vector<std::jthread> workers;
  {
    // The threads are moved out under the lock but joined outside it: a worker needs queueMu_ to
    // wake up and leave, so joining while holding it would deadlock.
    std::lock_guard lock(queueMu_);
    workers.swap(workers_);
  }
  // Joins each worker; the last delivery of each finishes first.
  workers.clear();
}

// Storing comes first so that the callback and the channels see the new row's ID. A failed insert
// is only logged; the notification still goes out, with the ID it came with. Delivery itself
// happens later, in the workers.
void NotificationEngine::Dispatch(Notification notification) {
  db::Database* db = db_;
  std::expected<db::ExecResult, db::Error> res = std::unexpected(NoDatabase());
  if (db != nullptr) {
    res = db->Exec(
        "INSERT INTO notifications (user_id, level, title, message) VALUES (?, ?, ?, ?)",
        {notification.UserID, notification.Level, notification.Title, notification.Message});
  }
  if (!res) {
    log_.Error("failed to persist notification", {{"error", res.error().message}});
  } else {
    notification.ID = res->last_insert_id;
  }

  // Runs in the calling thread. What it throws is caught here so that a failing listener does not
  // keep the notification from the channels.
  if (dispatchFn_) {
    try {
      dispatchFn_(notification);
    } catch (...) {
      log_.Error("notification callback failed",
                 {{"error", base::DescribeException(std::current_exception())}});
    }
  }

  std::vector<NotificationChannel> channels;
  ChannelDeliverer deliverer;
  {
    // Both are copied so that mu_ is free again before queueMu_ is taken, and a reload in the
    // meantime does not disturb this dispatch.
    std::shared_lock lock(mu_);
    channels = channels_;
    deliverer = deliverer_;
  }
  if (!deliverer || channels.empty()) return;
  queueDeliveries(channels, deliverer, notification);
}

// Calls the deliverer directly in the caller's thread, past the queue, its capacity and the stop
// check. Nothing is stored in the notifications table, and the channel need not be among the
// loaded ones.
void NotificationEngine::TestChannel(const NotificationChannel& channel) {
  ChannelDeliverer deliverer;
  {
    std::shared_lock lock(mu_);
    deliverer = deliverer_;
  }
  if (!deliverer) return;
  try {
    deliverer(channel, TestNotification(LocalNow(clock_.Now())));
  } catch (...) {
    log_.Error(
        "channel test failed",
        {{"channel", channel.Name}, {"error", base::DescribeException(std::current_exception())}});
  }
}

// Decides each channel's fate under queueMu_ and keeps the outcome in lists, so that the logging
// can wait until the lock is released.
void NotificationEngine::queueDeliveries(const std::vector<NotificationChannel>& channels,
                                         const ChannelDeliverer& deliverer,
                                         const Notification& notification) {
  // The pointers refer to elements of the caller's `channels`, which stays unchanged for the
  // length of this call.
  std::vector<const NotificationChannel*> queued, full, after_stop, not_started;
  std::string start_error;
  {
    std::lock_guard lock(queueMu_);
    // Marks where this call's entries begin, for undoing them if no worker can be started and for
    // telling whether there is something to wake workers for.
    const std::size_t before = queue_.size();
    for (const auto& channel : channels) {
      // Asked again for each channel because a stop can be requested from another thread without
      // queueMu_, even halfway through this loop.
      if (deliveryStop_.stop_requested()) {
        after_stop.push_back(&channel);
      } else if (queue_.size() >= queue_capacity_) {
        // Capacity counts waiting deliveries only, not those already in a worker's hands. With
        // capacity 2 and one waiting, three channels give one queued and two dropped.
        full.push_back(&channel);
      } else {
        // The entry holds its own copies of deliverer, channel and notification, so it stays valid
        // after this call and after a reload.
        queue_.push_back(Delivery{deliverer, channel, notification});
        queued.push_back(&channel);
      }
    }
    // One more worker for each queued delivery that no idle worker will take, up to the limit.
    while (workers_.size() < max_workers_ && queue_.size() > idle_) {
      try {
        // A new worker first needs queueMu_, which is held here, so it cannot take a delivery
        // before this block ends.
        workers_.emplace_back([this, stop = deliveryStop_.get_token()] { deliveryWorker(stop); });
      } catch (...) {
        // No thread could be started (resources exhausted). With a worker running, what is
        // queued still gets delivered; with none, this call's deliveries are lost (nothing
        // older can be waiting, since nothing is queued without a worker).
        if (workers_.empty()) {
          start_error = base::DescribeException(std::current_exception());
          not_started = std::move(queued);
          queue_.resize(before);
        }
        break;
      }
    }
    // After the undo above the size equals `before` again and nobody is woken.
    if (queue_.size() > before) queueCv_.notify_all();
  }
  for (const auto* channel : full) {
    log_.Warn("notification delivery queue full, delivery dropped",
              DroppedAttrs(*channel, notification));
  }
  for (const auto* channel : after_stop) {
    log_.Warn("notification delivery dropped after stop", DroppedAttrs(*channel, notification));
  }
  for (const auto* channel : not_started) {
    log_.Error("channel delivery failed", {{"channel", channel->Name}, {"error", start_error}});
  }
}

// An exception leaving a thread function would end the process, so failures outside the deliverer
// call are caught here and the worker carries on. The inner catch covers the case where logging
// the failure throws as well.
void NotificationEngine::deliveryWorker(std::stop_token stop) {
  for (;;) {
    try {
      if (!deliverNext(stop)) return;
    } catch (...) {
      try {
        log_.Error("notification delivery worker failed",
                   {{"error", base::DescribeException(std::current_exception())}});
      } catch (...) {
      }
    }
  }
}

// Takes one delivery off the queue and runs it; false tells the worker to end.
bool NotificationEngine::deliverNext(const std::stop_token& stop) {
  Delivery delivery;
  {
    std::unique_lock lock(queueMu_);
    // idle_ counts the workers waiting here and is changed only under queueMu_, where
    // queueDeliveries reads it to decide on new threads.
    ++idle_;
    // Returns when there is a delivery or when a stop is requested, so the queue may still be
    // empty afterwards.
    queueCv_.wait(lock, stop, [this] { return !queue_.empty(); });
    --idle_;
    // Tested before the queue is used, so after a stop the waiting deliveries are dropped even if
    // the worker woke for one of them.
    if (stop.stop_requested()) {
      // Dispatch queues nothing after the stop, so the first worker here takes all that is left.
      std::deque<Delivery> dropped;
      // Swapping the queue out lets the lock go before logging. Workers that follow find it empty
      // and end without a log line.
      dropped.swap(queue_);
      lock.unlock();
      if (!dropped.empty()) {
        log_.Warn("queued notification deliveries dropped at stop", {{"count", dropped.size()}});
      }
      return false;
    }
    // Moved out so that the lock is released before the deliverer runs; a slow target then holds
    // up this worker but not the others or Dispatch.
    delivery = std::move(queue_.front());
    queue_.pop_front();
  }
  // A failed delivery is logged and still returns true, so the worker goes on with the next one.
  try {
    delivery.deliverer(delivery.channel, delivery.notification);
  } catch (...) {
    log_.Error("channel delivery failed",
               {{"channel", delivery.channel.Name},
                {"error", base::DescribeException(std::current_exception())}});
  }
  return true;
}

// The two loads are independent: if one fails, the other still takes effect.
void NotificationEngine::ReloadRules() {
  loadRules();
  loadChannels();
}

// The query runs before mu_ is taken, so readers do not wait for the database. On an error the
// rules loaded earlier stay in force.
void NotificationEngine::loadRules() {
  db::Database* db = db_;
  std::expected<db::Rows, db::Error> rows = std::unexpected(NoDatabase());
  if (db != nullptr) {
    rows = db->Query(
        "SELECT id, name, condition_type, condition_value, level, enabled, created_at FROM "
        "notification_rules WHERE enabled = 1");
  }
  if (!rows) {
    log_.Error("failed to load rules", {{"error", rows.error().message}});
    return;
  }
  std::unique_lock lock(mu_);
  rules_.clear();
  for (const auto& row : *rows) {
    if (auto rule = ReadRule(row)) rules_.push_back(std::move(*rule));
  }
  // Counts the rules kept, which is fewer than the rows returned when some held a NULL.
  log_.Info("loaded active rules", {{"count", rules_.size()}});
}

// Works like loadRules. The filter on enabled rows is what keeps a disabled channel out of
// Dispatch, which does not look at the flag itself.
void NotificationEngine::loadChannels() {
  db::Database* db = db_;
  std::expected<db::Rows, db::Error> rows = std::unexpected(NoDatabase());
  if (db != nullptr) {
    rows = db->Query(
        "SELECT id, name, type, config, enabled, created_at FROM notification_channels WHERE "
        "enabled = 1");
  }
  if (!rows) {
    log_.Error("failed to load channels", {{"error", rows.error().message}});
    return;
  }
  std::unique_lock lock(mu_);
  channels_.clear();
  for (const auto& row : *rows) {
    if (auto channel = ReadChannel(row)) channels_.push_back(std::move(*channel));
  }
}

// evalMu_ allows one pass at a time and guards lastEvaluation_. It is taken before mu_ and
// queueMu_, so this must not be called with either of those held.
void NotificationEngine::evaluateRules() {
  std::lock_guard eval(evalMu_);
  if (!metrics_) return;  // no metrics source: no threshold can be judged
  // One snapshot serves the whole pass, so all rules are judged on the same readings.
  const models::SystemMetrics snapshot = metrics_();
  std::vector<NotificationRule> rules;
  {
    // The rules are copied because Dispatch below takes mu_ itself, and locking it twice in one
    // thread is not allowed.
    std::shared_lock lock(mu_);
    rules = rules_;
  }
  for (const auto& rule : rules) {
    // The ID is the key, so a cooldown survives a reload and a change of the rule's name or
    // threshold.
    const std::string key = std::to_string(rule.ID);
    // The steady clock keeps the cooldown unaffected by changes of the system time. With a
    // cooldown of 5 minutes, a rule that fired at minute 0 is skipped at minute 4 and judged again
    // at minute 5. A rule that has not fired has no entry and is judged at once.
    if (auto it = lastEvaluation_.find(key);
        it != lastEvaluation_.end() && clock_.Steady() - it->second < cooldown_) {
      continue;
    }
    // A threshold text that cannot be read counts as 0, which a reading of 0 or more meets.
    const double threshold = ParseRuleThreshold(rule.ConditionValue).value_or(0);
    std::optional<std::string> message = RuleMessage(rule.ConditionType, threshold, snapshot);
    if (!message) continue;
    // Set only when the rule fires, so a rule that stays below its threshold is judged on each
    // pass. It comes before Dispatch, so the cooldown holds even if dispatching throws.
    lastEvaluation_[key] = clock_.Steady();
    Notification n;
    n.Level = rule.Level;
    n.Title = rule.Name;
    n.Message = std::move(*message);
    Dispatch(std::move(n));
  }
}

// Once the thread has started, further calls do nothing and their context is ignored. If starting
// it throws, call_once stays open and a later call can try again.
void NotificationEngine::StartEvaluationLoop(std::stop_token context) {
  std::call_once(loop_once_, [&] {
    loop_ = std::jthread([this, context](std::stop_token own) {
      // Passes catch their own failures; this catches what the waiting itself may throw
      // (resources exhausted), which would otherwise end the process. The loop then ends.
      try {
        evaluationLoop(context, std::move(own));
      } catch (...) {
        try {
          log_.Error("rule evaluation loop failed",
                     {{"error", base::DescribeException(std::current_exception())}});
        } catch (...) {
        }
      }
    });
  });
}

void NotificationEngine::evaluationLoop(std::stop_token context, std::stop_token own) {
  // One token that stops on either the lifecycle or the engine's destruction.
  std::stop_source stop;
  // The callbacks refer to `stop`, so they are declared after it and destroyed before it. If a
  // token has already been stopped, its callback runs right here.
  std::stop_callback on_context(context, [&stop] { stop.request_stop(); });
  std::stop_callback on_own(own, [&stop] { stop.request_stop(); });
  Ticker ticker(evaluation_period_);
  while (ticker.Wait(stop.get_token())) {
    // A failed pass is logged and the loop waits for the next tick, so one bad snapshot does not
    // end rule evaluation.
    try {
      evaluateRules();
    } catch (...) {
      log_.Error("rule evaluation failed",
                 {{"error", base::DescribeException(std::current_exception())}});
    }
  }
  try {
    log_.Info("shutdown signal received, stopping");
  } catch (...) {
  }
}

// Applies from the next Dispatch or TestChannel on; deliveries already queued keep the deliverer
// they were queued with.
void NotificationEngine::SetChannelDeliverer(ChannelDeliverer deliverer) {
  std::unique_lock lock(mu_);
  deliverer_ = std::move(deliverer);
}

// Returns a copy, so the caller needs no lock and does not see later reloads.
std::vector<NotificationRule> NotificationEngine::Rules() const {
  std::shared_lock lock(mu_);
  return rules_;
}

// The copies include each Config in its stored form.
std::vector<NotificationChannel> NotificationEngine::Channels() const {
  std::shared_lock lock(mu_);
  return channels_;
}

// Rules and channels are loaded before the loop starts, so its first pass already has them. Failed
// loads are only logged and the loop starts regardless; a later ReloadRules can then fill the
// lists.
void NotificationEngine::Start(std::stop_token context) {
  loadRules();
  loadChannels();
  StartEvaluationLoop(std::move(context));
  logging::ForDomain("notifications", "engine").Info("notification engine initialized");
}

}  // namespace qv::services
