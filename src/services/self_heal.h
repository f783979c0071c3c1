// The self-heal worker ("qv-heal"): every period it lists the managed services, picks those in
// a failed state and restarts them, at once when automatic approval is on, otherwise after an
// administrator approves the restart queued in the action-gate queue. Restarts are limited per
// process and hour; failures, recoveries and an exhausted budget are announced through the
// notification engine.
//
//   HealWorker heal({.context = lifecycle.Context(), .notifier = &engine});
//   heal.StartHealWorker(qv::services::kHealPeriod);  // once, after the routes
//
// Design note. One loop thread runs the passes (performHealCheck) on a ticker; passes never
// overlap, and in automatic mode the restarts run inside the pass, one after another. The loop
// ends when the lifecycle token stops it ("shutdown signal received, stopping heal worker"); a
// failure escaping a pass is logged ("PANIC recovered in heal worker") and the loop starts
// again after 5 s unless another start won meanwhile. Each queued restart gets its own poller
// thread that checks the queue row every 10 s for 30 minutes; pollers do not watch the
// lifecycle, they end on the decision, at the deadline, or with the process. All threads are
// owned by the HealWorker and joined when it is destroyed (tests; the server's worker lives
// until the process exits). The budget has its own lock; `HealWorkerActive` is an atomic flag whose
// test-and-set makes a second start a no-op.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "services/self_heal_recovery.h"
#include "services/service_status.h"

namespace qv::db {
class Database;
}  // namespace qv::db

namespace qv::services {
class NotificationEngine;
}  // namespace qv::services

namespace qv::services {

inline constexpr std::chrono::seconds kHealPeriod{10};
inline constexpr int kMaxRestartsPerHour = 10;
inline constexpr std::chrono::hours kRestartWindow{1};
inline constexpr std::chrono::minutes kApprovalWait{30};
inline constexpr std::chrono::seconds kApprovalPoll{10};
inline constexpr std::chrono::seconds kHealLoopRestartDelay{5};

// restartBudget counts restarts per process name within a one-hour window (on the clock's
// monotonic time). Thread-safe: each call takes the lock once.
class restartBudget {
 public:
  // restartBudget starts with no counts and the window ending one hour after `clock` now.
  explicit restartBudget(const base::Clock& clock);

  // canRestart first rolls the window over when it has ended (all counts cleared, new end one
  // hour from now), then tells whether `process` has fewer than kMaxRestartsPerHour restarts
  // counted.
  bool canRestart(std::string_view process);

  // record counts one restart of `process` (no window check).
  void record(std::string_view process);

 private:
  const base::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, int, std::less<>> counts_;
  std::chrono::steady_clock::time_point window_end_;
};

// HealWorkerOptions are the worker's collaborators and periods; the defaults are the running
// server's.
struct HealWorkerOptions {
  std::function<ServiceStatusMap()> list_services;  // empty: GetActiveServices
  std::optional<bool> auto_approve;                 // nullopt: HealAutoApprove()
  std::stop_token context;                          // the lifecycle's; empty: never stops
  db::Database* db = nullptr;                       // the action-gate queue; null: as closed
  NotificationEngine* notifier = nullptr;           // announcements; null: none
  restartBudget* budget = nullptr;                  // null: the worker's own, from its start
  const base::Clock* clock = nullptr;               // null: system clock (approval deadline)
  std::chrono::nanoseconds approval_poll = kApprovalPoll;
  std::chrono::nanoseconds approval_wait = kApprovalWait;
  std::chrono::nanoseconds loop_restart_delay = kHealLoopRestartDelay;
};

// HealWorker is the worker; constructible on its own in tests, the server's belongs to its
// owner. All members are thread-safe.
class HealWorker {
 public:
  explicit HealWorker(HealWorkerOptions options = {});
  // The destructor stops the loop and every poller and waits for them.
  ~HealWorker();
  HealWorker(const HealWorker&) = delete;
  HealWorker& operator=(const HealWorker&) = delete;

  // StartHealWorker starts the loop with `period` in a thread of its own, unless it is already
  // running (HealWorkerActive); returns at once. The loop logs "recovery orchestrator
  // initialized", runs the first pass one period later and then one per period.
  void StartHealWorker(std::chrono::nanoseconds period);

  // HealWorkerActive tells whether the loop runs.
  bool HealWorkerActive() const { return active_.load(); }

  // performHealCheck runs one pass: every listed service with a non-empty manager and process
  // whose status is "error", "failed", "crashed" or "errored" is, budget permitting, restarted
  // (automatic approval, or a queue that reports "not gated") or queued as "restart:PROC:MGR"
  // with a poller started; each such attempt is counted. A service over budget is logged and
  // announced, not counted. Never throws.
  void performHealCheck();

  // pollForApproval waits, in the calling thread, for the decision on queue row `id`: at each
  // poll tick an approved row runs executeRecovery with the given values, a rejected row ends
  // the wait, anything else waits on; after the approval wait the row is left pending and
  // nothing runs. Never throws.
  void pollForApproval(int64_t id, const std::string& display, const std::string& process,
                       const std::string& manager);

 private:
  void loopThread(std::chrono::nanoseconds period);
  void runLoop(std::chrono::nanoseconds period);
  void pollUntil(std::chrono::steady_clock::time_point deadline, int64_t id,
                 const std::string& display, const std::string& process,
                 const std::string& manager);
  void startPoller(int64_t id, const std::string& display, const std::string& process,
                   const std::string& manager);

  struct Poller {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  const std::function<ServiceStatusMap()> list_services_;
  const bool auto_approve_;
  const std::stop_token context_;
  HealSinks Sinks() const { return HealSinks{db_, notifier_}; }

  db::Database* const db_;
  NotificationEngine* const notifier_;
  const std::unique_ptr<restartBudget> own_budget_;
  restartBudget& budget_;
  const base::Clock& clock_;
  const std::chrono::nanoseconds approval_poll_;
  const std::chrono::nanoseconds approval_wait_;
  const std::chrono::nanoseconds loop_restart_delay_;

  std::atomic<bool> active_{false};
  std::stop_source stop_;  // the worker's own end (destruction)
  std::mutex threads_mu_;
  std::thread loop_;
  std::vector<std::thread> retired_;  // loops replaced by a later start
  std::list<Poller> pollers_;
};

}  // namespace qv::services
