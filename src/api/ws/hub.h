// The WebSocket hub: the set of connected browsers, the broadcast queue that every live event
// goes through, and the periodic host-metrics push (METRICS_UPDATE) with its two caches.
//
//   auto hub = qv::api::Hub::Create({.metrics_source = GetSystemMetricsCore,
//                                    .services_source = GetActiveServices});
//   hub->Start();
//   hub->BroadcastNotification(n);        // never waits; every client gets the same bytes
//   hub->Attach(std::move(ws));           // from an accepted upgrade, on its strand
//
// Design note. Producers (request handlers, the notification engine's dispatch, the update
// watcher, the metrics loop) build a message, serialise it once and try to put it on the
// bounded broadcast queue; when it is full they drop the message (with the log line of its
// type) instead of waiting. One hub thread takes messages off that queue and, under `mu_`,
// offers each to every client's own bounded queue without waiting; a client whose queue is full
// is removed and its queue closed, so one browser that stops reading never slows the others.
// Registration happens under `mu_` when an upgrade is accepted; the reader of a client removes
// it when it ends. Only the hub (Register, Unregister, the fan-out, Stop) changes `clients_` and
// closes queues, and a client is removed at most once, so a queue is closed once.
//
// Three more threads run the periodic work, each on its own period: the metrics broadcast,
// the metrics refresher and the services refresher. Each first counts the clients under `mu_`
// and does nothing when there are none, so host figures are collected only while somebody
// watches. The caches are guarded by the read-write lock `systemStateMutex_`; no thread holds
// two of the hub's locks at once. A period of zero leaves that loop unstarted (tests call the
// Tick functions instead). Stop wakes and joins every thread and closes every client; the
// server's hub is never stopped and ends with the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/ws/client_options.h"
#include "api/ws/messages.h"
#include "models/system_metrics.h"
#include "services/service_status.h"

namespace qv::http {
class WebSocketStream;  // http/websocket.h
}  // namespace qv::http

namespace qv::api {

class Client;  // api/ws/client.h

struct HubOptions {
  size_t broadcast_capacity = 256;
  ClientOptions client;
  // Periods of the periodic loops; zero leaves the loop unstarted.
  std::chrono::milliseconds broadcast_period{3'000};
  std::chrono::milliseconds metrics_period{3'000};
  std::chrono::milliseconds services_period{15'000};
  // Sources of the caches. An empty source leaves its cache unset.
  std::function<models::SystemMetrics()> metrics_source;
  std::function<services::ServiceStatusMap()> services_source;
};

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  // Create makes a hub; nothing runs until Start.
  static std::shared_ptr<Hub> Create(HubOptions options = {});
  // The destructor stops the hub.
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Start starts the hub thread and the periodic loops whose period is not zero. Once.
  void Start();
  // Stop wakes and joins every thread, drops queued broadcasts and closes every client.
  // Idempotent; broadcasts after it are dropped.
  void Stop();

  // Attach makes a client of an accepted WebSocket, registers it and starts its writer and
  // reader. Call on the stream's strand (from the upgrade handler). After Stop the connection
  // is closed at once.
  void Attach(http::WebSocketStream ws);

  // ClientCount is the number of registered clients.
  size_t ClientCount() const;

  // TryBroadcast puts a message on the broadcast queue when there is room; false (message
  // dropped) when the queue is full or the hub is stopped. Never waits.
  [[nodiscard]] bool TryBroadcast(WSMessage message);

  // The broadcast functions: build the message and TryBroadcast it; a full queue drops it with
  // its log line (information "WARNING: WebSocket broadcast channel full, dropping
  // notification" with `title`; warnings "... dropping marketplace update" and "... dropping
  // action queued event"). Never wait, never fail.
  void BroadcastNotification(const services::Notification& n);
  void BroadcastMarketplaceUpdates(const std::vector<std::string>& packages);
  void BroadcastActionQueued(int64_t action_id, std::string_view classification,
                             std::string_view source, std::string_view action);

  // One round of each periodic loop (the loops call these; tests call them directly).
  // TickMetricsBroadcast: with clients and cached metrics, broadcasts METRICS_UPDATE (warning
  // "WebSocket broadcast channel full, dropping metrics payload" when full).
  // TickMetricsRefresh / TickServicesRefresh: with clients, call the source and cache its
  // answer. A source that throws is logged and leaves the cache as it was.
  void TickMetricsBroadcast();
  void TickMetricsRefresh();
  void TickServicesRefresh();

 private:
  explicit Hub(HubOptions options);

  void Register(const std::shared_ptr<Client>& client);
  void Unregister(const std::shared_ptr<Client>& client);
  void RunHubLoop();
  void FanOut(const WSMessage& message);
  // RunPeriodic calls `tick` every `period` until Stop.
  void RunPeriodic(std::chrono::milliseconds period, void (Hub::*tick)());

  const HubOptions options_;

  mutable std::mutex mu_;  // guards clients_ and stopped_
  std::set<std::shared_ptr<Client>> clients_;
  bool stopped_ = false;

  std::mutex broadcast_mu_;               // guards broadcast_ and stopping_
  std::condition_variable broadcast_cv_;  // wakes the hub thread
  std::condition_variable stop_cv_;       // wakes the periodic loops at Stop
  std::deque<WSMessage> broadcast_;
  bool stopping_ = false;

  mutable std::shared_mutex systemStateMutex_;  // guards the two caches
  std::optional<models::SystemMetrics> cachedMetrics_;
  std::optional<services::ServiceStatusMap> cachedServices_;

  std::mutex lifecycle_mu_;  // serialises Start and Stop
  bool started_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace qv::api
