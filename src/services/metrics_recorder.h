// The metrics history recorder: one row of host load in metrics_history a quarter of an hour,
// kept for 90 days (30 in the other program), and the read-back of the last N days for the history
// endpoint, the advisors and the backup scheduler.
//
//   MetricsRecorder recorder({.db = db, .metrics = Snapshot, .context = lifecycle.Context()});
//   recorder.InitMetricsRecorder();                 // returns at once
//   auto rows = GetMetricsHistory(db, 30);          // any thread, oldest first
//
// Design note. One loop thread, owned by the recorder and joined by its destructor. It waits
// the first delay (30 s), writes the first row, then on each tick of a ticker (15 min) writes a
// row and prunes. The first delay does not watch the lifecycle token, only the recorder's own
// end: a lifecycle stop during it takes effect once the first row is written. After that the
// loop ends on the lifecycle stop ("shutdown signal received, stopping") or on destruction.
// Whatever escapes a pass is caught and logged; the loop goes on. GetMetricsHistory takes no
// lock of its own: the database serialises it with the writes.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "db/database.h"
#include "db/metrics_history.h"
#include "models/system_metrics.h"

namespace qv::services {

using db::MetricsSnapshot;

inline constexpr std::chrono::seconds kMetricsFirstRowDelay{30};
inline constexpr std::chrono::minutes kMetricsRecordPeriod{15};
inline constexpr int kMetricsRetentionDays = 90;

// GetMetricsHistory returns the rows of `db` stored at or after `clock` now minus `days` days,
// oldest first; a row with a NULL column is skipped. A null or closed handle, or a failing
// query, returns the database's error. Thread-safe.
[[nodiscard]] std::expected<std::vector<MetricsSnapshot>, db::Error> GetMetricsHistory(
    db::Database* db, int days, const base::Clock& clock = base::SystemClock::Instance());

// MetricsRowFrom maps one live snapshot to the nine stored values: absent figures give 0, the
// first load average (0 for none), "active_connections" only when it is an integer, byte totals
// above the 64-bit signed range held at its top.
db::MetricsRowValues MetricsRowFrom(const models::SystemMetrics& m);

// MetricsRecorderOptions are the recorder's collaborators and periods; the defaults are the
// running server's.
struct MetricsRecorderOptions {
  db::Database* db = nullptr;                        // null: every write fails as closed
  std::function<models::SystemMetrics()> metrics{};  // empty: nothing is recorded
  std::stop_token context{};                         // the lifecycle's; empty: never stops
  const base::Clock* clock = nullptr;                // null: system clock (prune cutoff)
  std::chrono::nanoseconds first_delay = kMetricsFirstRowDelay;
  std::chrono::nanoseconds period = kMetricsRecordPeriod;
};

// MetricsRecorder is constructible on its own (tests); the server's belongs to the App.
class MetricsRecorder {
 public:
  explicit MetricsRecorder(MetricsRecorderOptions options);
  // The destructor ends the loop (also inside the first delay) and waits for it.
  ~MetricsRecorder();
  MetricsRecorder(const MetricsRecorder&) = delete;
  MetricsRecorder& operator=(const MetricsRecorder&) = delete;

  // InitMetricsRecorder starts the loop thread and logs "metrics recorder initialized" with
  // `interval` "15m" (domain "telemetry", component "metrics-recorder"). Later calls do nothing.
  void InitMetricsRecorder();

  // recordMetricsSnapshot takes one snapshot and inserts one row; a failure logs ERROR "failed
  // to store snapshot" with `error`. Never throws.
  void recordMetricsSnapshot();

  // pruneOldMetrics deletes the rows older than this program's retention (90 days, its label
  // "90d"; the other program keeps 30, "30d") through pruneOlderThan. It lives alone in
  // metrics_prune.cpp because the other program replaces it. Never throws.
  void pruneOldMetrics();

  // GetMetricsHistory is the free GetMetricsHistory on the recorder's database and clock.
  [[nodiscard]] std::expected<std::vector<MetricsSnapshot>, db::Error> GetMetricsHistory(
      int days) const;

  // WaitStopped blocks until the loop has ended on the lifecycle stop (tests); returns at once
  // when the loop was never started.
  void WaitStopped();

 private:
  // pruneOlderThan deletes the rows stored before now minus `days` days (the column's own UTC
  // form); logs INFO "pruned old entries" with `count` and `retention` when it deleted any,
  // ERROR "failed to prune old entries" with `error` on failure. Never throws.
  void pruneOlderThan(int days, const char* retention);
  void runLoop();

  db::Database* const db_;
  const std::function<models::SystemMetrics()> metrics_;
  const std::stop_token context_;
  const base::Clock& clock_;
  const std::chrono::nanoseconds first_delay_;
  const std::chrono::nanoseconds period_;

  std::stop_source own_stop_;  // the recorder's own end (destruction)
  std::jthread loop_;
};

}  // namespace qv::services
