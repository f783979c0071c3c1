// The smart backup scheduler: in "smart" mode the database is backed up once a day at the UTC
// hour that an AI model picks as the quietest from 30 days of metrics history. The scheduler
// keeps the chosen window and the next run in memory and in the settings row, recalculates
// the window once a day, checks every minute whether a backup is due and then runs the
// executor it was given. In "manual" mode its loops tick and do nothing.
//
//   SmartBackupScheduler scheduler({.db = db, .key_resolver = Key, .executor = Backup,
//                                   .ask = AskGemini, .context = lifecycle.Context()});
//   scheduler.InitSmartBackupScheduler();   // loads the stored state, starts both loops
//   scheduler.SetMode("smart");             // after the caller stored the mode
//   scheduler.TriggerRecalculation();       // asks the AI anew, in the background
//
// Design note. The mode is never held in memory: each decision reads it from the settings
// row. Threads, all owned by the scheduler and joined by its destructor: the scheduler loop
// (a one-shot first check after `first_check`, then a recalculation every `recalc_period`),
// the executor loop (a due check every `due_check`, the backup running in that thread), and
// one thread per triggered recalculation. Both loops end on the lifecycle stop (each logs its
// own line) or on destruction; a running backup or AI request is not interrupted. `mu_`
// (reader/writer) guards `running_`, `lastWindow_` and `nextBackupAt_` and is held only for
// short reads and updates, never during a database call, the AI request or the backup; every
// write of the schedule state to the settings row happens after the lock is released, in the
// thread that changed it, so the stored state follows memory in order. Two recalculations may
// run at once; each makes its own request and the later one wins. Everything a thread runs is
// caught at its edge.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "db/database.h"
#include "db/metrics_history.h"

namespace qv::services {

inline constexpr std::chrono::seconds kBackupFirstCheck{5};
inline constexpr std::chrono::hours kBackupRecalcPeriod{24};
inline constexpr std::chrono::seconds kBackupDueCheck{60};
inline constexpr int kBackupHistoryDays = 30;
inline constexpr size_t kBackupMinHistoryRows = 10;

// BackupWindow is the chosen window; also its stored form. Only OptimalHour drives the
// schedule.
struct BackupWindow {
  int OptimalHour = 0;  // UTC hour at which backups start, 0 to 23
  int DurationMins = 0;
  double Confidence = 0;
  std::string Reasoning;
  std::string Timezone;

  bool operator==(const BackupWindow&) const = default;

  // ToJSON writes "optimal_hour", "duration_mins", "confidence", "reasoning", "timezone" in
  // that order.
  nlohmann::ordered_json ToJSON() const;
};

// ParseBackupWindow reads a window from JSON text: an object whose keys, when present and not
// null, have their types (the two integer keys must be JSON integers: a fraction fails);
// missing keys keep zero values, unknown ones are ignored. An hour outside 0 to 23 fails too.
// The error text says what was wrong.
std::expected<BackupWindow, std::string> ParseBackupWindow(std::string_view text);

// DefaultBackupWindow is the window taken when the history is too short: 03:00 UTC, 30
// minutes, confidence 0.3.
BackupWindow DefaultBackupWindow();

// nextBackupTime is today's (UTC) `OptimalHour`:00:00, or that plus 24 hours when `now` is at
// or after it.
std::chrono::system_clock::time_point nextBackupTime(const BackupWindow& window,
                                                     std::chrono::system_clock::time_point now);

// BackupActivityTable is the hourly activity text of the window prompt: a heading line, then
// one line per UTC hour 0 to 23 with the averages of its rows or "No data". Rows whose
// timestamp does not parse are skipped.
std::string BackupActivityTable(const std::vector<db::MetricsSnapshot>& rows);

// KeyResolver returns the Gemini key (or an error); an empty key means none.
using KeyResolver = std::function<std::expected<std::string, std::string>()>;

// BackupExecutor makes one backup and returns its error text, "" on success.
using BackupExecutor = std::function<std::string()>;

// AIAskError is a failed AI request: the client could not be had, or the generation failed.
struct AIAskError {
  enum class Kind { kClient, kGeneration };
  Kind kind = Kind::kClient;
  std::string message;
};

// WindowAsker sends one prompt to the shared AI client with the stored model and returns the
// text of the answer (fence not yet stripped).
using WindowAsker = std::function<std::expected<std::string, AIAskError>(const std::string&)>;

class SharedAIClient;

// AskSharedAIClient is the server's WindowAsker: the shared client (a client error when it
// cannot be had), the stored model, one generation of the prompt, the answer's text.
WindowAsker AskSharedAIClient(SharedAIClient& ai);

// HistorySource returns the metrics history of the last `days` days, oldest first.
using HistorySource =
    std::function<std::expected<std::vector<db::MetricsSnapshot>, db::Error>(int days)>;

// SmartBackupSchedulerOptions are the scheduler's collaborators and periods; the defaults are
// the running server's.
struct SmartBackupSchedulerOptions {
  db::Database* db = nullptr;          // the settings row; null: as closed ("manual")
  KeyResolver key_resolver{};          // empty: no key, no recalculation
  BackupExecutor executor{};           // empty: a due run makes no backup
  WindowAsker ask{};                   // empty: every AI request fails as a client error
  HistorySource history{};             // empty: GetMetricsHistory on `db`
  std::stop_token context{};           // the lifecycle's; empty: never stops
  const base::Clock* clock = nullptr;  // null: system clock (wall time of every decision)
  std::chrono::nanoseconds first_check = kBackupFirstCheck;
  std::chrono::nanoseconds recalc_period = kBackupRecalcPeriod;
  std::chrono::nanoseconds due_check = kBackupDueCheck;
};

// ScheduleStatus is GetScheduleStatus's map, in ascending key order: "mode", "next_backup_at"
// (only when set), "optimal_window" (only when known), "running".
using ScheduleStatus = std::map<std::string, nlohmann::ordered_json>;

// SmartBackupScheduler is constructible on its own (tests); the server's belongs to the App.
// Every public member is thread-safe.
class SmartBackupScheduler {
 public:
  explicit SmartBackupScheduler(SmartBackupSchedulerOptions options);
  // The destructor ends both loops and waits for them and for every recalculation thread.
  ~SmartBackupScheduler();
  SmartBackupScheduler(const SmartBackupScheduler&) = delete;
  SmartBackupScheduler& operator=(const SmartBackupScheduler&) = delete;

  // InitSmartBackupScheduler loads the stored state (loadPersistedState), starts both loops,
  // starts a recalculation when the mode is "smart" and no window is known, and logs "smart
  // backup scheduler initialized" with "mode". Call once.
  void InitSmartBackupScheduler();

  // GetScheduleStatus returns the mode (read now), "running" (true only in smart mode once
  // running was set), the window and the next run (RFC 3339 UTC) when they exist.
  ScheduleStatus GetScheduleStatus() const;

  // SetMode applies a mode the caller has already stored: running is set for "smart"; any
  // other mode clears the next run; "smart" with a known window sets the next run from now.
  // The next run is then stored ("" when cleared or not computed). The mode itself is not.
  void SetMode(const std::string& mode);

  // TriggerRecalculation starts one recalculation in a thread of the scheduler's; returns at
  // once.
  void TriggerRecalculation();

  // GetOptimalWindow returns the current window, if any.
  std::optional<BackupWindow> GetOptimalWindow() const;

  // FindOptimalBackupWindow picks a window from 30 days of history: the default one for fewer
  // than 10 rows (no AI request), else the AI's answer to the activity prompt.
  std::expected<BackupWindow, std::string> FindOptimalBackupWindow();

  // currentMode reads the mode from the settings row; NULL, a missing row or a failed read
  // give "manual".
  std::string currentMode() const;

  // recalculate runs one recalculation in the calling thread (smart mode, a key, a window):
  // the new window and the next run from now replace the old ones and are stored.
  void recalculate();

  // ensureNextBackupAt returns the next run; when a window is known and no run is set, it
  // sets (and stores) nextBackupTime(window, now) first. None without a window.
  std::optional<std::chrono::system_clock::time_point> ensureNextBackupAt(
      std::chrono::system_clock::time_point now);

  // advanceNextBackupAt moves the next run to nextBackupTime(window, now + 1 minute) and
  // stores it; without a window nothing changes.
  void advanceNextBackupAt(std::chrono::system_clock::time_point now);

  // runDueCheck is one pass of the executor loop: in smart mode, when the next run is due,
  // one backup and the advance of the next run from the time before it.
  void runDueCheck();

  // WaitForRecalculations blocks until every recalculation started so far has ended.
  void WaitForRecalculations();

 private:
  void loadPersistedState();
  void persistNextRun(const std::optional<std::chrono::system_clock::time_point>& next) const;
  void persistState(const BackupWindow& window,
                    const std::optional<std::chrono::system_clock::time_point>& next) const;
  void schedulerLoop();
  void executorLoop();
  void reapRecalculations(bool all);

  db::Database* const db_;
  const KeyResolver key_resolver_;
  const BackupExecutor executor_;
  const WindowAsker ask_;
  const HistorySource history_;
  const std::stop_token context_;
  const base::Clock& clock_;
  const std::chrono::nanoseconds first_check_;
  const std::chrono::nanoseconds recalc_period_;
  const std::chrono::nanoseconds due_check_;

  mutable std::shared_mutex mu_;
  bool running_ = false;
  std::optional<BackupWindow> lastWindow_;
  std::optional<std::chrono::system_clock::time_point> nextBackupAt_;

  // Stops the loops: requested on the lifecycle stop and on destruction.
  std::stop_source loops_stop_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_context_;
  std::stop_source own_stop_;  // destruction only
  std::thread scheduler_loop_;
  std::thread executor_loop_;

  struct Recalculation {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex recalcs_mu_;
  std::list<Recalculation> recalcs_;
};

}  // namespace qv::services
