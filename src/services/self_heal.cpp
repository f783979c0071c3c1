// The self-heal worker: the restart budget, the periodic pass over the managed services, the
// approval pollers and the shared tail of every recovery.
#include "services/self_heal.h"

#include <exception>
#include <utility>

#include "base/duration.h"
#include "base/exception_text.h"
#include "base/text.h"
#include "config/heal_approve.h"
#include "config/timings.h"
#include "db/action_gate.h"
#include "db/database.h"
#include "services/lifecycle.h"
#include "services/notifications.h"
#include "services/self_heal_recovery.h"
#include "services/service_inventory.h"
#include "services/ticker.h"

namespace qv::services {
namespace {

// Each pass takes a fresh status map, keeps the entries whose status is one of the four failure
// words below, asks the restart budget, and then either recovers the service on the spot or queues
// an action whose id goes to a poller thread. Both routes end in FinishRecovery, with action id 0
// for a direct restart and the row's id for an approved one. The budget must be asked through
// canRestart before record, because only canRestart rolls the window over. The thread members are
// guarded by threads_mu_, and one stop source ends the loop and the pollers alike.
bool IsAilingStatus(std::string_view status) {
  return status == "error" || status == "failed" || status == "crashed" || status == "errored";
}

// Announce raises one notification through `engine`, when there is one.
void Announce(NotificationEngine* engine, const char* level, const char* title,
              std::string message) {
  if (engine == nullptr) return;
  Notification n;
  n.Level = level;
  n.Title = title;
  n.Message = std::move(message);
  engine->Dispatch(std::move(n));
}

// ActionStatus reads a queue row's status; nullopt when the row is missing or unreadable.
std::optional<std::string> ActionStatus(db::Database* db, int64_t id) {
  if (db == nullptr) return std::nullopt;
  auto row = db->QueryRow("SELECT status FROM pending_actions WHERE id = ?", {id});
  // The two tests cover a query that failed and one that matched no row. Both give nullopt, which
  // compares unequal to "rejected", so a poller keeps waiting through a passing database error.
  if (!row || !*row) return std::nullopt;
  return (*row)->Text(0);
}

}  // namespace

logging::Logger HealLog() { return logging::ForDomain("control", "qv-heal"); }

void FinishRecovery(const std::string& display, const std::string& process,
                    const std::string& manager, int64_t action_id, const base::RunResult& result,
                    const HealSinks& sinks) {
  const logging::Logger log = HealLog();
  const std::string output(base::TrimSpace(result.output));
  if (!result.ok()) {
    log.Error(
        "recovery failed",
        {{"service", display}, {"manager", manager}, {"error", result.error}, {"output", output}});
    // Id 0 means that the restart was not queued, so there is no row to close.
    if (action_id > 0)
      db::MarkActionFailed(sinks.db, action_id, "error: " + result.error + "\noutput: " + output);
    Announce(sinks.notifier, "critical", "qv-heal Recovery Failed",
             "Failed to recover " + display + " via " + manager + ": " + result.error);
    return;
  }
  log.Info("service recovered successfully",
           {{"service", display}, {"process", process}, {"manager", manager}});
  if (action_id > 0) db::MarkActionExecuted(sinks.db, action_id, output);
  Announce(sinks.notifier, "success", "qv-heal Auto-Recovery",
           "Recovered " + display + " (" + process + ") via " + manager + ".");
}

// The clock is kept by reference and must outlive the budget.
restartBudget::restartBudget(const base::Clock& clock)
    : clock_(clock), window_end_(clock.Steady() + kRestartWindow) {}

bool restartBudget::canRestart(std::string_view process) {
  std::lock_guard lock(mu_);
  const auto now = clock_.Steady();
  // One window serves all processes, so rolling it clears every count together. The comparison is
  // strict: a call exactly at window_end_ still belongs to the old window.
  if (now > window_end_) {
    counts_.clear();
    window_end_ = now + kRestartWindow;
  }
  auto it = counts_.find(process);
  // An unknown process counts as zero. With a limit of 10, a count of 9 allows one more restart
  // and a count of 10 refuses it.
  return it == counts_.end() || it->second < kMaxRestartsPerHour;
}

void restartBudget::record(std::string_view process) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(process);
  if (it == counts_.end()) {
    counts_.emplace(std::string(process), 1);
  } else {
    ++it->second;
  }
}

// own_budget_ is declared before budget_ and so is built first, which the reference needs when no
// budget is passed in. A budget or clock that is passed in must outlive the worker. The worker's
// own budget runs on the system clock even when options.clock is set; that clock drives only the
// approval deadlines. The approval mode is fixed here for the worker's lifetime.
HealWorker::HealWorker(HealWorkerOptions options)
    : list_services_(options.list_services ? std::move(options.list_services)
                                           : std::function<ServiceStatusMap()>(GetActiveServices)),
      auto_approve_(options.auto_approve.value_or(config::HealAutoApprove())),
      context_(std::move(options.context)),
      db_(options.db),
      notifier_(options.notifier),
      own_budget_(options.budget ? nullptr
                                 : std::make_unique<restartBudget>(base::SystemClock::Instance())),
      budget_(options.budget ? *options.budget : *own_budget_),
      clock_(options.clock ? *options.clock : base::SystemClock::Instance()),
      approval_poll_(options.approval_poll),
      approval_wait_(options.approval_wait),
      loop_restart_delay_(options.loop_restart_delay) {}

HealWorker::~HealWorker() {
  stop_.request_stop();
  // The threads are joined without the lock: a pass that is still running may start a poller
  // (which sees the stop at once) and takes the lock to do so.
  std::thread loop;
  std::vector<std::thread> retired;
  {
    std::lock_guard lock(threads_mu_);
    loop = std::move(loop_);
    retired = std::move(retired_);
  }
  if (loop.joinable()) loop.join();
  for (auto& t : retired) {
    if (t.joinable()) t.join();
  }
  // Pollers are collected only after the loops have been joined, because a last pass could still
  // have added one. A poller in the middle of a restart is waited for until its command ends.
  std::list<Poller> pollers;
  {
    std::lock_guard lock(threads_mu_);
    pollers = std::move(pollers_);
  }
  for (auto& p : pollers) {
    if (p.thread.joinable()) p.thread.join();
  }
}

void HealWorker::StartHealWorker(std::chrono::nanoseconds period) {
  bool expected = false;
  // The exchange lets exactly one of several simultaneous callers go on to create a thread.
  if (!active_.compare_exchange_strong(expected, true)) return;
  std::lock_guard lock(threads_mu_);
  // An earlier loop may still be winding down (or waiting to restart after a crash); it is
  // joined when the worker is destroyed.
  if (loop_.joinable()) retired_.push_back(std::move(loop_));
  // loop_ is no longer joinable at this point; assigning to a joinable std::thread would call
  // std::terminate.
  loop_ = std::thread([this, period] { loopThread(period); });
}

void HealWorker::loopThread(std::chrono::nanoseconds period) {
  for (;;) {
    try {
      runLoop(period);
      return;
    } catch (...) {
      const std::string what = base::DescribeException(std::current_exception());
      // Logging can itself throw, and an exception leaving a thread function ends the process, so
      // a second failure is swallowed.
      try {
        HealLog().Error("PANIC recovered in heal worker", {{"panic", what}});
      } catch (...) {
      }
      // Clearing the flag before the delay is what lets another StartHealWorker take over while
      // this thread waits.
      active_.store(false);
    }
    if (!InterruptibleSleep(stop_.get_token(), loop_restart_delay_)) return;
    // Start again, as a fresh StartHealWorker would: unless another start has won meanwhile.
    bool expected = false;
    if (!active_.compare_exchange_strong(expected, true)) return;
  }
}

// A failed pass is caught inside performHealCheck and costs one period, not the loop; loopThread's
// restart is for failures in the code around the passes.
void HealWorker::runLoop(std::chrono::nanoseconds period) {
  const logging::Logger log = HealLog();
  log.Info(
      "recovery orchestrator initialized",
      {{"mode", auto_approve_ ? "AUTO-APPROVE (immediate execution)" : "GATED (approval required)"},
       {"budget", kMaxRestartsPerHour},
       {"timeout", base::FormatDuration(std::chrono::seconds(30))}});
  // One token that stops on either the lifecycle or the worker's destruction.
  std::stop_source stop;
  // A callback registered on a token that has already stopped runs at once, so a late start still
  // sees the stop. Both callbacks are declared after the stop source and destroyed before it,
  // which keeps their reference to it valid.
  std::stop_callback on_context(context_, [&stop] { stop.request_stop(); });
  std::stop_callback on_own(stop_.get_token(), [&stop] { stop.request_stop(); });
  Ticker ticker(period);
  while (ticker.Wait(stop.get_token())) performHealCheck();
  log.Info("shutdown signal received, stopping heal worker");
  // Passes run on this thread, so HealWorkerActive stays true until the last one has ended.
  active_.store(false);
}

void HealWorker::performHealCheck() {
  // The try covers the whole pass rather than one service: after a throw, the remaining services
  // wait for the next pass.
  try {
    const logging::Logger log = HealLog();
    const ServiceStatusMap services = list_services_();
    for (const auto& [display, entry] : services) {
      if (entry.managed_by.empty() || entry.process.empty()) continue;
      if (!IsAilingStatus(entry.status)) continue;
      const std::string& process = entry.process;
      const std::string& manager = entry.managed_by;
      // The budget is keyed by process, not display name, so two entries with the same process
      // share one count.
      if (!budget_.canRestart(process)) {
        log.Warn("restart budget exhausted — skipping",
                 {{"service", display}, {"max_per_hour", kMaxRestartsPerHour}});
        Announce(notifier_, "critical", "qv-heal Restart Budget Exhausted",
                 display +
                     " has exceeded the maximum restart attempts. Manual intervention "
                     "required.");
        continue;
      }
      log.Info("detected ailing service",
               {{"service", display}, {"process", process}, {"manager", manager}});
      if (auto_approve_) {
        executeRecovery(display, process, manager, 0, Sinks());
      } else {
        // For process "web" under manager "pm2" the queued action reads "restart:web:pm2".
        const db::QueueResult queued = db::QueueAction(
            db_, "warn", "qv-heal", "restart:" + process + ":" + manager,
            "Service " + display + " detected in '" + entry.status + "' state by qv-heal");
        if (queued.gated) {
          log.Info("recovery queued for approval",
                   {{"action_id", queued.id}, {"service", display}});
          startPoller(queued.id, display, process, manager);
        } else {
          executeRecovery(display, process, manager, 0, Sinks());
        }
      }
      // The attempt counts whether or not a queued restart is ever approved.
      budget_.record(process);
    }
  } catch (...) {
    const std::string what = base::DescribeException(std::current_exception());
    try {
      HealLog().Error("PANIC recovered in heal check cycle", {{"panic", what}});
    } catch (...) {
    }
  }
}

void HealWorker::startPoller(int64_t id, const std::string& display, const std::string& process,
                             const std::string& manager) {
  std::lock_guard lock(threads_mu_);
  // Finished pollers are joined here, so the list holds only the live ones and a few just
  // ended.
  for (auto it = pollers_.begin(); it != pollers_.end();) {
    if (it->done->load()) {
      // The flag is stored after the poller's work is over and pollers do not take threads_mu_, so
      // joining under the lock waits only for the thread to exit.
      it->thread.join();
      it = pollers_.erase(it);
    } else {
      ++it;
    }
  }
  // The flag is shared because the thread starts before its list entry exists, and both need it.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The deadline runs from the queueing, not from whenever the new thread gets to run.
  const auto deadline = clock_.Steady() + approval_wait_;
  // The strings are captured by value: the references point into the pass's service map, which is
  // gone long before an approval arrives.
  std::thread thread([this, id, display, process, manager, deadline, done] {
    pollUntil(deadline, id, display, process, manager);
    done->store(true);
  });
  pollers_.push_back(Poller{std::move(thread), std::move(done)});
}

void HealWorker::pollForApproval(int64_t id, const std::string& display, const std::string& process,
                                 const std::string& manager) {
  pollUntil(clock_.Steady() + approval_wait_, id, display, process, manager);
}

void HealWorker::pollUntil(std::chrono::steady_clock::time_point deadline, int64_t id,
                           const std::string& display, const std::string& process,
                           const std::string& manager) {
  try {
    const logging::Logger log = HealLog();
    Ticker ticker(approval_poll_);
    while (ticker.Wait(stop_.get_token())) {
      // The deadline is tested before the row, so an approval first seen after it is not carried
      // out. With the defaults the row is read at about 10, 20 and so on up to 1790 s, and the
      // tick at 1800 s expires the wait.
      if (clock_.Steady() >= deadline) {
        log.Warn("action expired without approval", {{"action_id", id}});
        return;
      }
      if (db::IsActionApproved(db_, id)) {
        log.Info("action approved, executing recovery", {{"action_id", id}, {"service", display}});
        // Passing the id lets FinishRecovery mark this row as executed or failed.
        executeRecovery(display, process, manager, id, Sinks());
        return;
      }
      if (ActionStatus(db_, id) == "rejected") {
        log.Info("action rejected by admin, skipping recovery",
                 {{"action_id", id}, {"service", display}});
        return;
      }
    }
  } catch (...) {
    const std::string what = base::DescribeException(std::current_exception());
    try {
      HealLog().Error("PANIC in approval poller", {{"action_id", id}, {"panic", what}});
    } catch (...) {
    }
  }
}

}  // namespace qv::services
