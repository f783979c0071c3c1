// The WebSocket hub: clients, broadcast queue, fan-out and the periodic metrics push.
#include "api/ws/hub.h"

#include <exception>
#include <utility>

#include "api/ws/client.h"
#include "http/websocket.h"
#include "logging/logger.h"
#include "services/notifications.h"

namespace qv::api {

// Moves messages through two stages of bounded queues: TryBroadcast fills the hub's own, one
// thread empties it and FanOut offers each message to the clients. The periodic loops feed the
// same path, with refresh rounds filling the caches and the broadcast round turning them into a
// message. Until Start runs, messages only collect in the queue. Stop is final and also runs from
// the destructor. Create is the way in because Attach uses weak_from_this, which needs a
// shared_ptr owner.
std::shared_ptr<Hub> Hub::Create(HubOptions options) {
  return std::shared_ptr<Hub>(new Hub(std::move(options)));
}

Hub::Hub(HubOptions options) : options_(std::move(options)) {}

Hub::~Hub() { Stop(); }

void Hub::Start() {
  std::lock_guard life(lifecycle_mu_);
  if (started_) return;
  {
    std::lock_guard lock(mu_);
    // A stopped hub cannot be started again.
    if (stopped_) return;
  }
  started_ = true;
  threads_.emplace_back([this] { RunHubLoop(); });
  if (options_.broadcast_period.count() > 0) {
    threads_.emplace_back(
        [this] { RunPeriodic(options_.broadcast_period, &Hub::TickMetricsBroadcast); });
  }
  if (options_.metrics_period.count() > 0) {
    threads_.emplace_back(
        [this] { RunPeriodic(options_.metrics_period, &Hub::TickMetricsRefresh); });
  }
  if (options_.services_period.count() > 0) {
    threads_.emplace_back(
        [this] { RunPeriodic(options_.services_period, &Hub::TickServicesRefresh); });
  }
}

void Hub::Stop() {
  std::lock_guard life(lifecycle_mu_);
  {
    std::lock_guard lock(broadcast_mu_);
    // Both condition variables wait with broadcast_mu_, so setting the flag under it means no
    // thread can test the flag, miss the notification and sleep on.
    stopping_ = true;
    broadcast_.clear();
  }
  broadcast_cv_.notify_all();
  stop_cv_.notify_all();
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    // A hub released from one of its own threads cannot wait for that thread.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
  threads_.clear();
  std::set<std::shared_ptr<Client>> clients;
  {
    // Setting stopped_ and taking the set in one locked step leaves no gap: a client registering
    // at the same time is either in the swapped set and closed below, or sees stopped_ and is
    // closed by Register.
    std::lock_guard lock(mu_);
    stopped_ = true;
    clients.swap(clients_);
  }
  for (const auto& c : clients) c->CloseSend();
}

void Hub::Attach(http::WebSocketStream ws) {
  // A weak reference avoids a cycle of hub, client and callback. A reader that ends after the hub
  // is gone then finds nothing to unregister from.
  std::weak_ptr<Hub> weak = weak_from_this();
  auto client = std::make_shared<Client>(std::move(ws), options_.client,
                                         [weak](const std::shared_ptr<Client>& c) {
                                           if (auto hub = weak.lock()) hub->Unregister(c);
                                         });
  // Registering first means the end of the reader finds the client in the set. If the hub has
  // stopped, Register closes the queue, and the wake-up it posts sends the close frame once this
  // strand is free.
  Register(client);
  client->Start();
}

void Hub::Register(const std::shared_ptr<Client>& client) {
  bool refused = false;
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      refused = true;
    } else {
      clients_.insert(client);
    }
  }
  if (refused) client->CloseSend();
}

void Hub::Unregister(const std::shared_ptr<Client>& client) {
  bool removed = false;
  {
    std::lock_guard lock(mu_);
    // The erase count decides who closes the queue: 1 means this call removed the client, 0 means
    // the fan-out or Stop took it earlier.
    removed = clients_.erase(client) > 0;
  }
  // A client the fan-out already dropped had its queue closed there.
  if (removed) client->CloseSend();
}

size_t Hub::ClientCount() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

bool Hub::TryBroadcast(WSMessage message) {
  {
    std::lock_guard lock(broadcast_mu_);
    // With the default capacity of 256, a message arriving while 256 wait is refused. The one
    // being fanned out has already left the queue and does not count.
    if (stopping_ || broadcast_.size() >= options_.broadcast_capacity) return false;
    broadcast_.push_back(std::move(message));
  }
  broadcast_cv_.notify_one();
  return true;
}

void Hub::RunHubLoop() {
  for (;;) {
    WSMessage message;
    {
      std::unique_lock lock(broadcast_mu_);
      broadcast_cv_.wait(lock, [this] { return stopping_ || !broadcast_.empty(); });
      // Tested before the queue is read, so a stop wins over messages still waiting.
      if (stopping_) return;
      message = std::move(broadcast_.front());
      broadcast_.pop_front();
    }
    // The queue lock is released by now, so producers can add messages during the fan-out. An
    // exception leaving the thread function would end the process, hence the catch-all.
    try {
      FanOut(message);
    } catch (const std::exception& e) {
      logging::Default().Error("WebSocket broadcast failed", {{"error", e.what()}});
    } catch (...) {
      logging::Default().Error("WebSocket broadcast failed", {{"error", "unknown exception"}});
    }
  }
}

void Hub::FanOut(const WSMessage& message) {
  std::vector<std::shared_ptr<Client>> dropped;
  {
    std::lock_guard lock(mu_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      // False also comes from a client that has already finished, so such a client is removed here
      // even before its reader unregisters it.
      if ((*it)->TrySend(message)) {
        ++it;
      } else {
        dropped.push_back(*it);
        it = clients_.erase(it);
      }
    }
  }
  // Closing only posts to the client's strand; done outside mu_ all the same.
  for (const auto& c : dropped) c->CloseSend();
}

// The first tick comes one full period after the start, and `next` is an absolute time so that the
// length of a tick does not add to the interval.
void Hub::RunPeriodic(std::chrono::milliseconds period, void (Hub::*tick)()) {
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    {
      std::unique_lock lock(broadcast_mu_);
      if (stop_cv_.wait_until(lock, next, [this] { return stopping_; })) return;
    }
    try {
      (this->*tick)();
    } catch (const std::exception& e) {
      logging::Default().Error("WebSocket hub task failed", {{"error", e.what()}});
    } catch (...) {
      logging::Default().Error("WebSocket hub task failed", {{"error", "unknown exception"}});
    }
    // Keep the cadence; after a late round start the next period from now.
    next += period;
    // With a period of 3 s, a tick that starts at 3 s and takes 1 s is followed by one at 6 s. If
    // it takes 4 s, the 6 s slot has passed at 7 s, so the next is at 10 s and missed rounds are
    // not made up.
    const auto now = std::chrono::steady_clock::now();
    if (next <= now) next = now + period;
  }
}

// ---- Broadcast functions ----------------------------------------------------

void Hub::BroadcastNotification(const services::Notification& n) {
  // TryBroadcast also returns false once the hub is stopping, so this line can appear then too.
  if (!TryBroadcast(BuildNotificationMessage(n))) {
    logging::Default().Info("WARNING: WebSocket broadcast channel full, dropping notification",
                            {{"title", n.Title}});
  }
}

void Hub::BroadcastMarketplaceUpdates(const std::vector<std::string>& packages) {
  if (!TryBroadcast(BuildMarketplaceUpdateMessage(packages))) {
    logging::Default().Warn("WebSocket broadcast channel full, dropping marketplace update");
  }
}

void Hub::BroadcastActionQueued(int64_t action_id, std::string_view classification,
                                std::string_view source, std::string_view action) {
  if (!TryBroadcast(BuildActionQueuedMessage(action_id, classification, source, action))) {
    logging::Default().Warn("WebSocket broadcast channel full, dropping action queued event");
  }
}

// ---- Periodic rounds --------------------------------------------------------

void Hub::TickMetricsBroadcast() {
  if (ClientCount() == 0) return;
  WSMessage message;
  {
    // Held while the message is built because the builder reads the caches in place, and released
    // before TryBroadcast takes the queue lock.
    std::shared_lock lock(systemStateMutex_);
    if (!cachedMetrics_) return;
    try {
      // The services may still be unset here: by default their first refresh comes at 15 s, the
      // metrics' at 3 s.
      message = BuildMetricsUpdateMessage(*cachedMetrics_, cachedServices_);
    } catch (const std::exception& e) {
      logging::Default().Error("Failed to marshal metrics payload for WebSocket broadcast",
                               {{"error", e.what()}});
      return;
    }
  }
  if (!TryBroadcast(std::move(message))) {
    logging::Default().Warn("WebSocket broadcast channel full, dropping metrics payload");
  }
}

void Hub::TickMetricsRefresh() {
  // While nobody is connected the cache keeps its last value, which a new client may be sent until
  // the next refresh replaces it.
  if (ClientCount() == 0 || !options_.metrics_source) return;
  try {
    // The source runs before the lock is taken, so a slow one does not hold up a broadcast round
    // reading the caches.
    models::SystemMetrics m = options_.metrics_source();
    std::unique_lock lock(systemStateMutex_);
    cachedMetrics_ = std::move(m);
  } catch (const std::exception& e) {
    logging::Default().Error("WebSocket metrics refresh failed", {{"error", e.what()}});
  }
}

void Hub::TickServicesRefresh() {
  if (ClientCount() == 0 || !options_.services_source) return;
  try {
    // As with the metrics, only the assignment below needs the exclusive lock; a throwing source
    // never reaches it.
    services::ServiceStatusMap s = options_.services_source();
    std::unique_lock lock(systemStateMutex_);
    cachedServices_ = std::move(s);
  } catch (const std::exception& e) {
    logging::Default().Error("WebSocket services refresh failed", {{"error", e.what()}});
  }
}

}  // namespace qv::api
