// Removal of expired and old rows: one pruning pass over a fixed list of statements, and the
// background loop that runs a pass 30 seconds after start and every 15 minutes after that.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "db/database.h"

namespace qv::db {

// PruneStatement is one pruning step: the table it is logged under and its DELETE statement. A
// "?" in the statement is bound to the current local time as RFC 3339 text.
struct PruneStatement {
  std::string_view table;
  std::string_view sql;
};

// PruneStatements returns the steps of a pass, in the order they run.
const std::vector<PruneStatement>& PruneStatements();

// PruneExpiredData runs one pass on `db` with "now" taken from `clock`. A failing statement is
// logged ("prune error") and the next one runs; a statement that removed rows logs
// "prune completed" with the count. Never throws.
void PruneExpiredData(Database& db, const base::Clock& clock);

// PruneLoopOptions configures StartPruneLoop; the defaults are the production values.
struct PruneLoopOptions {
  std::chrono::milliseconds initial_delay = std::chrono::seconds(30);
  std::chrono::milliseconds period = std::chrono::minutes(15);
  Database* db = nullptr;              // the server's handle; null: passes do nothing
  const base::Clock* clock = nullptr;  // null: the system clock
  std::stop_token stop{};              // optional outside stop (the process's shut-down token)
};

// PruneLoop owns the pruning thread.
//
// Design note: one thread waits on a condition variable for the initial delay, runs a pass,
// then waits for the period and runs again. Every wait wakes at once when a stop is requested
// (Stop(), the destructor, or the outside token of PruneLoopOptions), and the thread then ends
// without starting another pass; a pass already running finishes first. A pass catches
// everything it could throw, so the thread never ends the process.
class PruneLoop {
 public:
  explicit PruneLoop(PruneLoopOptions opts);
  ~PruneLoop();  // stops and joins
  PruneLoop(const PruneLoop&) = delete;
  PruneLoop& operator=(const PruneLoop&) = delete;

  // Stop asks the thread to end and waits for it. Safe to call more than once.
  void Stop();

  // Passes returns how many passes have completed.
  uint64_t Passes() const { return passes_.load(); }

  // WaitForPasses blocks until at least `n` passes have completed or `timeout` has passed;
  // returns whether the count was reached (tests use it).
  bool WaitForPasses(uint64_t n, std::chrono::milliseconds timeout);

 private:
  void Run(std::stop_token st);

  PruneLoopOptions opts_;
  std::atomic<uint64_t> passes_{0};
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable_any passes_cv_;
  std::jthread thread_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> outside_stop_;
};

// StartPruneLoop starts the pruning thread and logs "database prune loop started" with
// `interval`. The caller keeps the loop; destroying it stops the thread.
[[nodiscard]] std::unique_ptr<PruneLoop> StartPruneLoop(PruneLoopOptions opts = {});

}  // namespace qv::db
