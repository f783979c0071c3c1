// The smart backup scheduler: window parsing and timing rules, the AI window choice, the
// stored state and the two loops.
#include "services/backup_scheduler.h"

#include <time.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <exception>
#include <utility>

#include "base/exception_text.h"
#include "base/json.h"
#include "base/rfc3339.h"
#include "base/text.h"
#include "db/settings.h"
#include "logging/logger.h"
#include "services/ai_client.h"
#include "services/lifecycle.h"
#include "services/metrics_recorder.h"
#include "services/ticker.h"

namespace qv::services {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

const logging::Logger& Log() { return logging::Default(); }

// The stored form of "no next run" is the empty text, which loadPersistedState reads back as no
// time.
std::string NextRunText(const std::optional<TimePoint>& next) {
  return next ? base::FormatRFC3339UTC(*next) : std::string();
}

// IntMember reads an integer key of the window: absent or null keeps `out`.
std::expected<void, std::string> IntMember(const nlohmann::ordered_json& j, const char* key,
                                           int& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return std::unexpected(std::string(key) + " is not an integer");
  // Unsigned values are compared as uint64_t, since 18446744073709551615 read as int64_t would
  // turn into -1 and pass. The bounds also keep the cast to int below from overflowing.
  if (it->is_number_unsigned()
          ? it->get<uint64_t>() > 1'000'000
          : (it->get<int64_t>() < -1'000'000 || it->get<int64_t>() > 1'000'000)) {
    return std::unexpected(std::string(key) + " is out of range");
  }
  out = static_cast<int>(it->get<int64_t>());
  return {};
}

// Follows the rule of IntMember: an absent or null key leaves `out` unchanged and is no error,
// while a value of another type is one.
std::expected<void, std::string> TextMember(const nlohmann::ordered_json& j, const char* key,
                                            std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return std::unexpected(std::string(key) + " is not a string");
  out = it->get<std::string>();
  return {};
}

int UTCHour(TimePoint t) {
  const time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  struct tm tm {};
  // gmtime_r fills the local struct instead of a shared static one, which matters because
  // recalculations can run on several threads at once.
  gmtime_r(&secs, &tm);
  return tm.tm_hour;
}

std::string Printf(const char* format, auto... args) {
  char buf[256];
  const int n = std::snprintf(buf, sizeof buf, format, args...);
  // snprintf returns the length the full text would have had, so it is capped at the 255
  // characters that fit. A formatting error gives an empty text.
  return std::string(buf, n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

// The key names in the requested form must stay those that ParseBackupWindow looks up; a key under
// another name would be ignored without an error.
std::string WindowPrompt(const std::string& table) {
  return "You are a server operations expert. Below is the hourly activity pattern of a "
         "seedbox server. Choose the optimal window for database backups, with minimal impact "
         "on media streaming.\n\n" +
         table +
         "\nRespond with valid JSON only (no markdown, no explanation), in exactly this form:\n"
         "{\"optimal_hour\": 0, \"duration_mins\": 30, \"confidence\": 0.0, \"reasoning\": "
         "\"...\", \"timezone\": \"UTC\"}\n\n"
         "Choose the hour with the lowest combined CPU, disk I/O and load average.";
}

}  // namespace

// Also the stored form of the window: persistState writes this object and loadPersistedState reads
// it back through ParseBackupWindow, so the keys must match there.
nlohmann::ordered_json BackupWindow::ToJSON() const {
  nlohmann::ordered_json j;
  j["optimal_hour"] = OptimalHour;
  j["duration_mins"] = DurationMins;
  j["confidence"] = Confidence;
  j["reasoning"] = Reasoning;
  j["timezone"] = Timezone;
  return j;
}

// Reads both the model's answer and the stored row, so a range check added here applies to windows
// saved earlier too. Absent or null keys keep the values a new BackupWindow starts with.
std::expected<BackupWindow, std::string> ParseBackupWindow(std::string_view text) {
  std::string error;
  auto j = base::ParseJSON(text, &error);
  if (!j) return std::unexpected(error.empty() ? std::string("not JSON") : error);
  if (!j->is_object()) return std::unexpected(std::string("not a JSON object"));
  BackupWindow w;
  if (auto ok = IntMember(*j, "optimal_hour", w.OptimalHour); !ok)
    return std::unexpected(ok.error());
  if (auto ok = IntMember(*j, "duration_mins", w.DurationMins); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto it = j->find("confidence"); it != j->end() && !it->is_null()) {
    if (!it->is_number()) return std::unexpected(std::string("confidence is not a number"));
    w.Confidence = it->get<double>();
  }
  if (auto ok = TextMember(*j, "reasoning", w.Reasoning); !ok) return std::unexpected(ok.error());
  if (auto ok = TextMember(*j, "timezone", w.Timezone); !ok) return std::unexpected(ok.error());
  // nextBackupTime adds the hour to midnight without a check of its own; an hour of 25 would land
  // at 01:00 on the following day.
  if (w.OptimalHour < 0 || w.OptimalHour > 23) {
    return std::unexpected("optimal_hour " + std::to_string(w.OptimalHour) +
                           " is not an hour of the day");
  }
  return w;
}

BackupWindow DefaultBackupWindow() {
  return {3, 30, 0.3,
          "Insufficient historical data. Defaulting to 03:00 UTC as a common low-traffic window.",
          "UTC"};
}

// The result lies strictly after `now`. With hour 3, 02:59 gives 03:00 the same day, while exactly
// 03:00 gives 03:00 the next day, so a run at its due moment is not scheduled for that moment
// again. Days are cut at UTC midnight.
TimePoint nextBackupTime(const BackupWindow& window, TimePoint now) {
  const auto day = std::chrono::floor<std::chrono::days>(now);
  const TimePoint candidate = day + std::chrono::hours(window.OptimalHour);
  return now >= candidate ? candidate + std::chrono::hours(24) : candidate;
}

std::string BackupActivityTable(const std::vector<db::MetricsSnapshot>& rows) {
  struct Bucket {
    int count = 0;
    double cpu = 0;
    double disk = 0;
    double load = 0;
  };
  std::array<Bucket, 24> buckets{};
  for (const db::MetricsSnapshot& r : rows) {
    auto t = base::ParseRFC3339(r.Timestamp);
    // A row whose timestamp cannot be read is left out, so the sample counts in the table can add
    // up to less than the number of rows.
    if (!t) continue;
    Bucket& b = buckets[static_cast<size_t>(UTCHour(t->time))];
    ++b.count;
    b.cpu += r.CPUAvg;
    b.disk += r.DiskReadBps + r.DiskWriteBps;
    b.load += r.LoadAvg1;
  }
  std::string out = "Hourly activity averages (over 30 days):\n";
  for (int h = 0; h < 24; ++h) {
    const Bucket& b = buckets[static_cast<size_t>(h)];
    // Hours without samples are named as such, which also avoids a division by zero and keeps the
    // model from taking a missing hour for an idle one.
    if (b.count == 0) {
      out += Printf("  %02d:00 \u2014 No data\n", h);
      continue;
    }
    // Each figure is the plain mean of the hour's rows, with reads and writes added together. Two
    // rows with 100 + 50 and 200 + 50 B/s give 400 / 2 = 200 B/s.
    out += Printf("  %02d:00 \u2014 CPU: %.1f%%, Disk I/O: %.0f B/s, Load: %.2f (%d samples)\n", h,
                  b.cpu / b.count, b.disk / b.count, b.load / b.count, b.count);
  }
  return out;
}

// The returned function holds a reference to `ai`, which must therefore outlive it. The client is
// fetched at each question, so a changed key is picked up without building a new asker.
WindowAsker AskSharedAIClient(SharedAIClient& ai) {
  return [&ai](const std::string& prompt) -> std::expected<std::string, AIAskError> {
    auto client = ai.GetAIClient();
    if (!client) {
      return std::unexpected(AIAskError{AIAskError::Kind::kClient, client.error().message});
    }
    GenerativeModel model = ai.GetAIModel(*client, "");
    auto answer = model.GenerateContent(prompt);
    if (!answer) {
      return std::unexpected(AIAskError{AIAskError::Kind::kGeneration, answer.error().message});
    }
    return ExtractTextFromResponse(&*answer);
  };
}

SmartBackupScheduler::SmartBackupScheduler(SmartBackupSchedulerOptions options)
    : db_(options.db),
      key_resolver_(std::move(options.key_resolver)),
      executor_(std::move(options.executor)),
      ask_(std::move(options.ask)),
      history_(std::move(options.history)),
      context_(std::move(options.context)),
      clock_(options.clock ? *options.clock : base::SystemClock::Instance()),
      first_check_(options.first_check),
      recalc_period_(options.recalc_period),
      due_check_(options.due_check) {
  // Registered in the body, when all members are built, because the callback runs at once if the
  // context has already been stopped. It forwards the stop to the loops; own_stop_, which
  // TriggerRecalculation checks, is not touched by it.
  on_context_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      context_, std::function<void()>([this] { loops_stop_.request_stop(); }));
}

SmartBackupScheduler::~SmartBackupScheduler() {
  // The order matters: own_stop_ first bars new recalculations, then the loops are told to stop
  // and joined, then the remaining recalculations are joined. These threads all use `this`, so
  // none may still run when the members go.
  own_stop_.request_stop();
  loops_stop_.request_stop();
  if (scheduler_loop_.joinable()) scheduler_loop_.join();
  if (executor_loop_.joinable()) executor_loop_.join();
  reapRecalculations(/*all=*/true);
  // Destroying the callback waits for one that is running on another thread, so loops_stop_ is not
  // used by it after this line.
  on_context_.reset();
}

void SmartBackupScheduler::InitSmartBackupScheduler() {
  // Comes before the threads start, so that their first pass sees the stored window and time and a
  // freshly calculated window is not overwritten by the stored one.
  loadPersistedState();
  scheduler_loop_ = std::thread([this] { schedulerLoop(); });
  executor_loop_ = std::thread([this] { executorLoop(); });
  const std::string mode = currentMode();
  bool no_window;
  {
    std::shared_lock lock(mu_);
    no_window = !lastWindow_.has_value();
  }
  // In smart mode without a usable stored window the calculation starts now instead of waiting for
  // the scheduler loop's first check.
  if (mode == "smart" && no_window) TriggerRecalculation();
  Log().Info("smart backup scheduler initialized", {{"mode", mode}});
}

void SmartBackupScheduler::loadPersistedState() {
  // These values stand when there is no database or the read fails: the scheduler then starts in
  // manual mode, with no window and no next run.
  db::BackupScheduleState state{"manual", "", ""};
  if (db_ == nullptr) {
    Log().Warn("smart backup: failed to load persisted state",
               {{"error", std::string(db::kClosedMessage)}});
  } else if (auto read = db::SettingsStore(*db_).ReadBackupSchedule(); !read) {
    Log().Warn("smart backup: failed to load persisted state", {{"error", read.error().message}});
  } else {
    state = std::move(*read);
  }
  std::optional<BackupWindow> window;
  // Window and next run are parsed independently, so a broken one does not discard the other. A
  // time without a window starts no backup, as ensureNextBackupAt gives nothing while there is no
  // window.
  if (!state.optimal_window.empty()) {
    auto parsed = ParseBackupWindow(state.optimal_window);
    if (parsed) {
      window = std::move(*parsed);
    } else {
      Log().Warn("smart backup: failed to parse cached optimal window",
                 {{"error", parsed.error()}});
    }
  }
  std::optional<TimePoint> next;
  if (!state.next_run_at.empty()) {
    if (auto t = base::ParseRFC3339(state.next_run_at)) {
      next = t->time;
    } else {
      Log().Warn("smart backup: failed to parse cached next run time",
                 {{"error", "not an RFC 3339 time: " + base::Quote(state.next_run_at)}});
    }
  }
  // Reading and parsing are done by now; the three fields change under one lock, so a reader sees
  // them from the same stored state.
  std::unique_lock lock(mu_);
  running_ = state.mode == "smart";
  lastWindow_ = std::move(window);
  nextBackupAt_ = next;
}

// Asks the database each time, so a changed mode takes effect at the next pass. A missing database
// or a failed read counts as "manual", which means no automatic backup rather than an unwanted
// one.
std::string SmartBackupScheduler::currentMode() const {
  if (db_ == nullptr) return "manual";
  auto mode = db::SettingsStore(*db_).BackupScheduleMode();
  return mode ? *mode : std::string("manual");
}

ScheduleStatus SmartBackupScheduler::GetScheduleStatus() const {
  // The mode is read before the lock is taken, so no database call runs under it.
  const std::string mode = currentMode();
  ScheduleStatus status;
  std::shared_lock lock(mu_);
  status["mode"] = mode;
  // The stored mode and `running_` are set separately, so both must agree before the scheduler is
  // reported as running.
  status["running"] = mode == "smart" && running_;
  if (lastWindow_) status["optimal_window"] = lastWindow_->ToJSON();
  if (nextBackupAt_) status["next_backup_at"] = base::FormatRFC3339UTC(*nextBackupAt_);
  return status;
}

std::optional<BackupWindow> SmartBackupScheduler::GetOptimalWindow() const {
  std::shared_lock lock(mu_);
  return lastWindow_;
}

// Changes the state in memory and stores the next run, but not the mode itself. The loops go by
// the mode in the settings row, so the caller has to save it there as well.
void SmartBackupScheduler::SetMode(const std::string& mode) {
  std::optional<TimePoint> next;
  {
    std::unique_lock lock(mu_);
    running_ = mode == "smart";
    if (mode != "smart") {
      // The window is kept when leaving smart mode, so switching back can schedule at once without
      // asking the model again.
      nextBackupAt_.reset();
    } else if (lastWindow_) {
      nextBackupAt_ = nextBackupTime(*lastWindow_, clock_.Now());
      next = nextBackupAt_;
    }
  }
  // Called after the lock is released, so a slow database write does not hold up the readers of
  // the status.
  persistNextRun(next);
}

void SmartBackupScheduler::TriggerRecalculation() {
  // Joins the threads that have finished since the last call, so the list does not grow with each
  // trigger.
  reapRecalculations(/*all=*/false);
  std::lock_guard lock(recalcs_mu_);
  // Check and insertion happen under the same lock. A call that got past this check before the
  // destructor's stop request has its thread in the list by the time the destructor collects it
  // for joining.
  if (own_stop_.stop_requested()) return;
  auto done = std::make_shared<std::atomic<bool>>(false);
  recalcs_.push_back(
      Recalculation{std::thread([this, done] {
                      // An exception leaving a thread's function would end the process, so it is
                      // logged here instead.
                      try {
                        recalculate();
                      } catch (...) {
                        Log().Error("smart backup: recalculation failed",
                                    {{"error", base::DescribeException(std::current_exception())}});
                      }
                      // Set as the last step, on success and failure alike, so a thread marked
                      // done is about to end and joining it hardly waits.
                      done->store(true);
                    }),
                    done});
}

// Entries are moved out under the lock and joined without it, because a recalculation can last as
// long as a model request and would otherwise block TriggerRecalculation. With `all` set it must
// not be called from a recalculation thread, which would then try to join itself.
void SmartBackupScheduler::reapRecalculations(bool all) {
  std::list<Recalculation> finished;
  {
    std::lock_guard lock(recalcs_mu_);
    for (auto it = recalcs_.begin(); it != recalcs_.end();) {
      if (all || it->done->load()) {
        finished.push_back(std::move(*it));
        it = recalcs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Recalculation& r : finished) {
    if (r.thread.joinable()) r.thread.join();
  }
}

void SmartBackupScheduler::WaitForRecalculations() { reapRecalculations(/*all=*/true); }

// Runs on the scheduler loop or on a thread of TriggerRecalculation. Each early return leaves the
// earlier window and next run in place, so a failed request does not stop the backups already
// planned.
void SmartBackupScheduler::recalculate() {
  if (currentMode() != "smart") return;
  // The key is tested for presence and not passed on; `ask_` obtains its own client. Without a key
  // this ends as an INFO line, before the history is queried.
  std::expected<std::string, std::string> key =
      key_resolver_ ? key_resolver_() : std::unexpected(std::string("no key resolver"));
  if (!key || key->empty()) {
    Log().Info("smart backup: no API key, skipping window calculation");
    return;
  }
  // The history query and the model request run without `mu_`, so status calls are answered
  // meanwhile.
  auto window = FindOptimalBackupWindow();
  if (!window) {
    Log().Error("smart backup: failed to calculate window", {{"error", window.error()}});
    return;
  }
  std::optional<TimePoint> next;
  {
    std::unique_lock lock(mu_);
    // Window and next run are replaced together; otherwise a due check in between could combine
    // the new hour with the old time.
    lastWindow_ = *window;
    nextBackupAt_ = nextBackupTime(*window, clock_.Now());
    next = nextBackupAt_;
    running_ = true;
  }
  persistState(*window, next);
  Log().Info("smart backup: optimal window calculated",
             {{"hour_utc", window->OptimalHour}, {"confidence", window->Confidence}});
}

std::expected<BackupWindow, std::string> SmartBackupScheduler::FindOptimalBackupWindow() {
  auto rows =
      history_ ? history_(kBackupHistoryDays) : GetMetricsHistory(db_, kBackupHistoryDays, clock_);
  if (!rows) return std::unexpected("failed to query metrics history: " + rows.error().message);
  // Too little history is not an error: the default window is used and stored like a calculated
  // one, and a later recalculation can replace it.
  if (rows->size() < kBackupMinHistoryRows) return DefaultBackupWindow();
  const std::string prompt = WindowPrompt(BackupActivityTable(*rows));
  std::expected<std::string, AIAskError> answer =
      ask_ ? ask_(prompt) : std::unexpected(AIAskError{AIAskError::Kind::kClient, "no AI client"});
  if (!answer) {
    return std::unexpected((answer.error().kind == AIAskError::Kind::kClient
                                ? "Gemini client error: "
                                : "generation error: ") +
                           answer.error().message);
  }
  // The answer may come wrapped in a Markdown fence despite the prompt, and the parser would
  // reject that.
  auto window = ParseBackupWindow(CleanJSONResponse(*answer));
  if (!window) return std::unexpected("failed to parse AI response: " + window.error());
  return window;
}

// Fills in a missing time but returns an existing one even when it is past. That is how a backup
// missed while the process was down is caught up: with 03:00 stored and a start at 09:00, the
// first due check runs it.
std::optional<TimePoint> SmartBackupScheduler::ensureNextBackupAt(TimePoint now) {
  std::optional<TimePoint> result;
  bool set = false;
  {
    std::unique_lock lock(mu_);
    if (!lastWindow_) return std::nullopt;
    if (!nextBackupAt_) {
      nextBackupAt_ = nextBackupTime(*lastWindow_, now);
      set = true;
    }
    result = nextBackupAt_;
  }
  // Written just when a time was computed here; otherwise each due check would write an unchanged
  // value to the database.
  if (set) persistNextRun(result);
  return result;
}

void SmartBackupScheduler::advanceNextBackupAt(TimePoint now) {
  std::optional<TimePoint> next;
  {
    std::unique_lock lock(mu_);
    if (!lastWindow_) return;
    // The extra minute prevents two runs close together. If an overdue backup starts at 02:59:30
    // with hour 3, the plain time would give 03:00 the same day, 30 seconds later; 03:00:30 gives
    // 03:00 the next day.
    nextBackupAt_ = nextBackupTime(*lastWindow_, now + std::chrono::minutes(1));
    next = nextBackupAt_;
  }
  persistNextRun(next);
}

void SmartBackupScheduler::runDueCheck() {
  if (currentMode() != "smart") return;
  const TimePoint now = clock_.Now();
  const auto next = ensureNextBackupAt(now);
  // A backup is due from the exact moment of `next` on; with no window there is no time and
  // nothing to run.
  if (!next || now < *next) return;
  Log().Info("smart backup: initiating background backup");
  if (executor_) {
    std::string error;
    // The executor reports failure by a non-empty text. An exception is turned into such a text,
    // so that both kinds of failure still reach the advance below.
    try {
      error = executor_();
    } catch (...) {
      error = base::DescribeException(std::current_exception());
    }
    if (!error.empty()) {
      Log().Error("smart backup: background backup failed", {{"error", error}});
    } else {
      Log().Info("smart backup: background backup completed");
    }
  }
  // Done after a failure too, so a failing backup waits for its next window instead of being
  // repeated at each check. The window is read again here, so one recalculated during the backup
  // already counts.
  advanceNextBackupAt(now);
}

// An absent time is stored as empty text, which clears the earlier one. Failures are logged and
// not returned: the time in memory stays in force until the process ends or it is replaced.
void SmartBackupScheduler::persistNextRun(const std::optional<TimePoint>& next) const {
  if (db_ == nullptr || !db_->IsOpen()) return;
  if (auto ok = db::SettingsStore(*db_).SaveBackupNextRun(NextRunText(next)); !ok) {
    Log().Error("smart backup: failed to persist next backup time",
                {{"error", ok.error().message}});
  }
}

// Window and next run go to the store in a single call, unlike persistNextRun, which leaves the
// stored window alone.
void SmartBackupScheduler::persistState(const BackupWindow& window,
                                        const std::optional<TimePoint>& next) const {
  if (db_ == nullptr || !db_->IsOpen()) return;
  auto ok =
      db::SettingsStore(*db_).SaveBackupWindow(base::DumpJSON(window.ToJSON()), NextRunText(next));
  if (!ok) {
    Log().Error("smart backup: failed to persist schedule state", {{"error", ok.error().message}});
  }
}

// One thread serves two deadlines, the single first check and the repeated recalculation, by
// sleeping until the nearer one. With a first check at 10 s and a period of 60 s it wakes at 10,
// 60 and 120 s. The steady clock keeps the waits free of changes to the system time.
void SmartBackupScheduler::schedulerLoop() {
  const std::stop_token stop = loops_stop_.get_token();
  try {
    using Steady = std::chrono::steady_clock;
    const auto start = Steady::now();
    const auto first = start + first_check_;
    bool first_pending = true;
    auto tick = start + recalc_period_;
    while (true) {
      const bool first_due = first_pending && first < tick;
      const auto due = first_due ? first : tick;
      if (!InterruptibleSleep(stop, due - Steady::now())) break;
      try {
        if (first_due) {
          // Cleared before the work, so a pass that throws is not repeated at once in a tight
          // loop.
          first_pending = false;
          if (currentMode() == "smart") {
            if (GetOptimalWindow()) {
              // A stored window is reused after a restart, which saves a model request; just a
              // missing next run is filled in.
              ensureNextBackupAt(clock_.Now());
            } else {
              recalculate();
            }
          }
        } else {
          // Counted from the previous deadline and not from the end of the work, so slow
          // recalculations do not shift the rhythm. Advancing first also keeps a throwing pass
          // from coming due again immediately.
          tick += recalc_period_;
          if (currentMode() == "smart") recalculate();
        }
      } catch (...) {
        Log().Error("smart backup scheduler: pass failed",
                    {{"error", base::DescribeException(std::current_exception())}});
      }
    }
  } catch (...) {
    Log().Error("smart backup scheduler: loop failed",
                {{"error", base::DescribeException(std::current_exception())}});
  }
  // Logged when the context asked for the stop; a stop that comes from the destructor alone ends
  // the loop silently.
  if (context_.stop_requested()) Log().Info("smart backup scheduler: shutdown signal received");
}

// The backup runs on this thread, so the next due check waits until it has finished and two
// scheduled backups do not overlap. Having a loop of its own, it is not held up by a recalculation
// waiting for the model.
void SmartBackupScheduler::executorLoop() {
  const std::stop_token stop = loops_stop_.get_token();
  try {
    Ticker ticker(due_check_);
    while (ticker.Wait(stop)) {
      // The inner handler keeps the loop alive after a failed pass; the outer one catches what
      // fails outside a pass, such as setting up the ticker, and ends the loop.
      try {
        runDueCheck();
      } catch (...) {
        Log().Error("smart backup executor: pass failed",
                    {{"error", base::DescribeException(std::current_exception())}});
      }
    }
  } catch (...) {
    Log().Error("smart backup executor: loop failed",
                {{"error", base::DescribeException(std::current_exception())}});
  }
  if (context_.stop_requested()) Log().Info("smart backup executor: shutdown signal received");
}

}  // namespace qv::services
