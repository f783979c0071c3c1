// Tests of the smart backup scheduler: the window's parsing and timing rules, the hourly
// activity table, the AI choice (through the shared client and a local Gemini fake), the
// recalculation's failures, due runs with a fake executor on a fake clock, mode switches, the
// stored state at start-up, and the loops' start and stop.
#include "services/backup_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "../db/db_test_util.h"
#include "../fake_gemini.h"
#include "../test_support.h"
#include "../wait_for.h"
#include "base/json.h"
#include "base/rfc3339.h"
#include "crypto/secrets.h"
#include "db/settings.h"
#include "services/ai_client.h"
#include "services/backups.h"

namespace qv::services {
namespace {

using db::testing::MigratedDB;
using qv::testing::FakeGemini;
using qv::testing::LogCapture;
using qv::testing::WaitFor;
using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

// The parse result is used without a check, so every text passed here must be a valid RFC 3339
// time. An offset is allowed: 05:00:00+02:00 gives the instant 03:00 UTC.
TimePoint At(const char* rfc3339) { return base::ParseRFC3339(rfc3339)->time; }
std::string UTC(TimePoint t) { return base::FormatRFC3339UTC(t); }

// Builds a window that differs from its neighbours only in the hour. The other fields are
// plausible filler, so the same helper serves the timing cases and the JSON that tests put in the
// settings row.
BackupWindow Hour(int h) { return {h, 30, 0.8, "quiet", "UTC"}; }

// The next run must be strictly later than now. At 03:00:00 exactly, hour 3 already means
// tomorrow; if it still meant today, a run made on the hour would be due again at once.
TEST(BackupWindowTest, NextRunIsTodaysHourUnlessItHasCome) {
  struct Case {
    const char* now;
    int hour;
    const char* want;
  };
  // The rows cover both sides of the hour, midnight, a year's end and an input with an offset. The
  // last one is 03:00 in UTC, so hour 4 is still ahead on the same day, although its local clock
  // reads 05:00.
  const std::vector<Case> cases = {
      {"2026-12-19T02:30:00Z", 3, "2026-12-19T03:00:00Z"},
      {"2026-12-19T02:59:59Z", 3, "2026-12-19T03:00:00Z"},
      {"2026-12-19T03:00:00Z", 3, "2026-12-20T03:00:00Z"},
      {"2026-12-19T03:00:01Z", 3, "2026-12-20T03:00:00Z"},
      {"2026-12-19T23:59:00Z", 0, "2026-12-20T00:00:00Z"},
      {"2026-12-31T23:30:00Z", 23, "2027-01-01T23:00:00Z"},
      {"2026-12-19T05:00:00+02:00", 4, "2026-12-19T04:00:00Z"},  // 03:00 UTC
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.now) + " hour " + std::to_string(c.hour));
    EXPECT_EQ(UTC(nextBackupTime(Hour(c.hour), At(c.now))), c.want);
  }
}

// Hours 0 to 23 pass and 24 fails. A missing key and a null both give the field's zero value, and
// unknown keys are ignored, but a value of the wrong type fails the whole parse instead of falling
// back to zero.
TEST(BackupWindowTest, ParseTakesIntegersInRangeAndZeroForMissingKeys) {
  struct Case {
    const char* text;
    std::optional<BackupWindow> want;  // nullopt: fails
  };
  // The integer fields want a JSON integer, not just a whole value, so 3.0 is refused as well as
  // 3.5. The confidence takes either form: 1 and 0.9 both pass.
  const std::vector<Case> cases = {
      {R"({"optimal_hour":4,"duration_mins":45,"confidence":0.9,"reasoning":"r","timezone":"UTC"})",
       BackupWindow{4, 45, 0.9, "r", "UTC"}},
      {"{}", BackupWindow{}},
      {R"({"optimal_hour":23,"extra":[1,2]})", BackupWindow{23, 0, 0, "", ""}},
      {R"({"optimal_hour":null,"confidence":1})", BackupWindow{0, 0, 1, "", ""}},
      {R"({"optimal_hour":3.5})", std::nullopt},
      {R"({"optimal_hour":3.0})", std::nullopt},
      {R"({"duration_mins":30.5})", std::nullopt},
      {R"({"optimal_hour":"3"})", std::nullopt},
      {R"({"optimal_hour":-5})", std::nullopt},
      {R"({"optimal_hour":24})", std::nullopt},
      {R"({"optimal_hour":48})", std::nullopt},
      {R"({"optimal_hour":99999999999999})", std::nullopt},
      {R"({"confidence":"high"})", std::nullopt},
      {R"({"reasoning":5})", std::nullopt},
      {"[3]", std::nullopt},
      {"The quietest hour is 03:00 UTC.", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseBackupWindow(c.text);
    // The error is read only when the parse failed, because an expected that holds a value has no
    // error to give.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "" : got.error());
    if (c.want) {
      // Compares whole windows, so a field that should have stayed zero or empty is checked too.
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(BackupWindowTest, StoredFormIsCompactInDeclarationOrder) {
  // The exact text matters because this form goes into the settings row: a change of key order,
  // spacing or number format would show up here as a changed string.
  EXPECT_EQ(base::DumpJSON(DefaultBackupWindow().ToJSON()),
            R"({"optimal_hour":3,"duration_mins":30,"confidence":0.3,"reasoning":"Insufficient )"
            R"(historical data. Defaulting to 03:00 UTC as a common low-traffic window.",)"
            R"("timezone":"UTC"})");
}

// Sets the time and the four measures the table test needs; the remaining fields keep their
// defaults.
db::MetricsSnapshot Row(const char* ts, double cpu, double read, double write, double load) {
  db::MetricsSnapshot s;
  s.Timestamp = ts;
  s.CPUAvg = cpu;
  s.DiskReadBps = read;
  s.DiskWriteBps = write;
  s.LoadAvg1 = load;
  return s;
}

TEST(BackupActivityTableTest, AveragesPerUTCHour) {
  // The two 03:00 rows fall on different days and share one line: CPU (10 + 20) / 2 = 15.0, disk
  // (200 + 400) / 2 = 300 with reads and writes added, load (0.25 + 0.75) / 2 = 0.50. The row
  // whose time cannot be read is dropped.
  const std::string table = BackupActivityTable({
      Row("2026-12-18T03:00:00Z", 10, 100, 100, 0.25),
      Row("2026-12-17T03:45:00Z", 20, 300, 100, 0.75),
      Row("2026-12-18T23:15:00Z", 99.96, 0.4, 0, 1.005),
      Row("not a time", 50, 50, 50, 5),
  });
  // Hour 00 has no data, which also shows that the unreadable time was not counted as midnight.
  EXPECT_TRUE(
      table.starts_with("Hourly activity averages (over 30 days):\n  00:00 \u2014 No data\n"))
      << table;
  EXPECT_NE(table.find("  03:00 \u2014 CPU: 15.0%, Disk I/O: 300 B/s, Load: 0.50 (2 samples)\n"),
            std::string::npos)
      << table;
  // Rounding happens on output: 99.96 prints as 100.0 and 0.4 as 0. The load 1.005 prints as 1.00
  // because the nearest double lies just below it.
  EXPECT_NE(table.find("  23:00 \u2014 CPU: 100.0%, Disk I/O: 0 B/s, Load: 1.00 (1 samples)\n"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("  04:00 \u2014 No data\n"), std::string::npos);
  size_t lines = 0;
  for (char ch : table) lines += ch == '\n';
  // One heading and 24 hour lines, so hours without samples keep their place in the table.
  EXPECT_EQ(lines, 25u);
}

// SchedulerFixture: a migrated database, a fake clock at 02:30 UTC, a scripted asker that
// records its prompts, a counting executor and a key resolver giving `key_`. The loops' periods
// are a day unless a test shortens them, so only the calls a test makes run.
class BackupSchedulerTest : public ::testing::Test {
 protected:
  // Each test takes a fresh set and replaces what it needs before building its scheduler. The
  // callbacks capture the fixture, which outlives the schedulers because those are locals of the
  // test body.
  SmartBackupSchedulerOptions Options() {
    SmartBackupSchedulerOptions o;
    o.db = &m_.db();
    o.key_resolver = [this]() -> std::expected<std::string, std::string> {
      std::lock_guard lock(mu_);
      return key_;
    };
    // An empty text means the backup succeeded, and any other text is the error the scheduler
    // logs. The run is counted in both cases.
    o.executor = [this] {
      backups_.fetch_add(1);
      std::lock_guard lock(mu_);
      return backup_error_;
    };
    o.ask = [this](const std::string& prompt) -> std::expected<std::string, AIAskError> {
      std::lock_guard lock(mu_);
      prompts_.push_back(prompt);
      // With nothing scripted the answer is hour 5, which is why many tests expect 05:00 without
      // setting a reply.
      if (replies_.empty()) return std::string(R"({"optimal_hour":5})");
      auto r = replies_.front();
      // The last scripted reply stays in the queue and repeats: replies a, b are given as a, b, b,
      // b.
      if (replies_.size() > 1) replies_.pop_front();
      return r;
    };
    o.clock = &clock_;
    // A day in real time for all three periods keeps the loops quiet for the length of a test,
    // whatever the fake clock does.
    o.first_check = 24h;
    o.recalc_period = 24h;
    o.due_check = 24h;
    return o;
  }
  void Exec(std::string_view sql, const db::Params& p = {}) {
    // A fatal failure here leaves only this helper; the test that called it goes on after
    // recording the failure.
    ASSERT_TRUE(m_.db().Exec(sql, p)) << sql;
  }
  void StoreMode(const char* mode) {
    // Writes the database alone. A live scheduler learns of a mode change through SetMode, or when
    // a later step reads the stored mode.
    Exec("UPDATE settings SET backup_schedule_mode = ? WHERE id = 1", {mode});
  }
  void StoreWindow(const std::string& json, const std::string& next = "") {
    // Both columns are written together, so leaving out the second argument also clears a next run
    // stored earlier.
    Exec("UPDATE settings SET backup_optimal_window = ?, backup_next_run_at = ? WHERE id = 1",
         {json, next});
  }
  // Reads the row anew at each call, so it shows what the scheduler has saved and not what it
  // holds in memory. The result is used unchecked, so the database must be open.
  db::BackupScheduleState Stored() { return *db::SettingsStore(m_.db()).ReadBackupSchedule(); }
  // History adds `n` rows within the last day.
  void History(int n) {
    // With the clock at 02:30 the rows fall at 01:30, 00:30, 23:30 and so on, with CPU 10, 11, 12.
    // A second call starts again at 01:30, so it adds samples to the same hours.
    for (int i = 0; i < n; ++i) {
      Exec("INSERT INTO metrics_history (timestamp, cpu_avg) VALUES (?, ?)",
           {db::HistoryCutoff(clock_.Now() - std::chrono::hours(i + 1), 0), 10.0 + i});
    }
  }
  size_t Prompts() {
    std::lock_guard lock(mu_);
    return prompts_.size();
  }
  void Reply(std::expected<std::string, AIAskError> r) {
    std::lock_guard lock(mu_);
    // Drops whatever was queued, so this one reply answers every question until the next call.
    replies_ = {std::move(r)};
  }

  // Declared first, so it is built before the database and destroyed after it.
  LogCapture logs_;
  MigratedDB m_;
  // Half an hour before 03:00, the hour most tests use, so that run is still ahead today.
  base::FakeClock clock_{At("2026-12-19T02:30:00Z")};
  // The callbacks take this lock around the key, the backup error, the prompts and the replies,
  // because the scheduler can call them from its own threads while the test reads or changes them.
  std::mutex mu_;
  std::string key_ = "gemini-key";
  std::string backup_error_;
  std::vector<std::string> prompts_;
  std::deque<std::expected<std::string, AIAskError>> replies_;
  // Atomic because the loop test polls it while the executor callback adds to it on another
  // thread.
  std::atomic<int> backups_{0};
};

// Ten rows are the least that make the scheduler ask: nine give the default window and no prompt,
// the tenth brings the scripted hour 5. The mode is not set here; this call works without it,
// unlike recalculate.
TEST_F(BackupSchedulerTest, ShortHistoryGivesTheDefaultWindowWithoutAsking) {
  History(9);
  SmartBackupScheduler s(Options());
  auto w = s.FindOptimalBackupWindow();
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(*w, DefaultBackupWindow());
  EXPECT_EQ(Prompts(), 0u);

  History(1);
  w = s.FindOptimalBackupWindow();
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->OptimalHour, 5);
  ASSERT_EQ(Prompts(), 1u);
  const std::string prompt = prompts_[0];
  EXPECT_NE(prompt.find("Hourly activity averages (over 30 days):\n"), std::string::npos);
  // The second History call put another row at 01:30 with the same CPU of 10, hence two samples
  // whose mean is still 10.0.
  EXPECT_NE(prompt.find("  01:00 \u2014 CPU: 10.0%, Disk I/O: 0 B/s, Load: 0.00 (2 samples)"),
            std::string::npos)
      << prompt;
  // Nine rows reach back from 01:30 to 17:30 the day before, so 03:00 has none and must still
  // appear in the prompt.
  EXPECT_NE(prompt.find("  03:00 \u2014 No data"), std::string::npos);
  EXPECT_NE(prompt.find("\"optimal_hour\""), std::string::npos);
}

// Runs the real path from the settings row through the shared client to a local HTTP fake, where
// the other tests use a scripted asker.
TEST_F(BackupSchedulerTest, TheWindowComesFromTheSharedClientWithItsFenceStripped) {
  // The same cipher encrypts the stored key and is given to the client, which could not recover
  // the key with another one.
  crypto::SecretCipher cipher(std::string(32, 'k'));
  Exec("UPDATE settings SET gemini_api_key = ?, ai_model = 'backup-model'",
       {*cipher.Encrypt("stored-key")});
  FakeGemini gemini({FakeGemini::FencedJSON(
      R"({"optimal_hour": 4, "duration_mins": 20, "confidence": 0.85, "reasoning": "low", )"
      R"("timezone": "UTC"})")});
  GeminiOptions g;
  g.base_url = gemini.URL();
  SharedAIClient ai(m_.db(), cipher, g);
  SmartBackupSchedulerOptions o = Options();
  // Replaces the fixture's asker, so the prompts recorded by the fixture play no part in this
  // test.
  o.ask = AskSharedAIClient(ai);
  SmartBackupScheduler s(std::move(o));
  History(10);
  auto w = s.FindOptimalBackupWindow();
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(*w, (BackupWindow{4, 20, 0.85, "low", "UTC"}));
  auto calls = gemini.Received();
  ASSERT_EQ(calls.size(), 1u);
  // The key arrives decrypted and comes from the settings row, not from the fixture's resolver,
  // which would have given another text.
  EXPECT_EQ(calls[0].api_key, "stored-key");
  EXPECT_NE(calls[0].path.find("backup-model"), std::string::npos) << calls[0].path;
  EXPECT_NE(calls[0].body.find("Hourly activity averages"), std::string::npos);

  // A reply from the server that is an error counts as a failed generation, and the prefix tells
  // it apart from a client that could not be set up.
  gemini.SetReplies({FakeGemini::Status(500, "backend down")});
  w = s.FindOptimalBackupWindow();
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().starts_with("generation error: ")) << w.error();

  // The change takes effect on the next question with the same client object, so the client does
  // not go on using the key it had before.
  Exec("UPDATE settings SET gemini_api_key = ''");
  w = s.FindOptimalBackupWindow();
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().starts_with("Gemini client error: ")) << w.error();
}

// A good window is set first, then each kind of failure is tried against it. Neither the window in
// memory nor the two stored columns may change, so backups go on at the last known hour.
TEST_F(BackupSchedulerTest, AFailedRecalculationKeepsTheOldWindowAndNextRun) {
  StoreMode("smart");
  History(10);
  SmartBackupScheduler s(Options());
  Reply(std::string(R"({"optimal_hour":4})"));
  s.recalculate();
  ASSERT_EQ(s.GetOptimalWindow()->OptimalHour, 4);
  // Kept as text for the comparison below, so even a rewrite with the same hour in another form
  // would be noticed.
  const db::BackupScheduleState before = Stored();
  EXPECT_EQ(before.next_run_at, "2026-12-19T04:00:00Z");

  struct Case {
    const char* name;
    std::expected<std::string, AIAskError> reply;
    const char* error_prefix;
  };
  // Unusable replies share the parse prefix, while errors from the asker get a prefix chosen by
  // their kind, followed by the asker's own message.
  const std::vector<Case> cases = {
      {"prose", std::string("Backups are best at night."), "failed to parse AI response: "},
      {"fraction", std::string(R"({"optimal_hour":2.5})"), "failed to parse AI response: "},
      {"negative hour", std::string(R"({"optimal_hour":-5})"), "failed to parse AI response: "},
      {"hour 48", std::string(R"({"optimal_hour":48})"), "failed to parse AI response: "},
      {"client", std::unexpected(AIAskError{AIAskError::Kind::kClient, "no key"}),
       "Gemini client error: no key"},
      {"generation", std::unexpected(AIAskError{AIAskError::Kind::kGeneration, "503"}),
       "generation error: 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round must log exactly one failure, so the lines of the round before are removed.
    logs_.Clear();
    Reply(c.reply);
    s.recalculate();
    EXPECT_EQ(s.GetOptimalWindow()->OptimalHour, 4);
    EXPECT_EQ(Stored().optimal_window, before.optimal_window);
    EXPECT_EQ(Stored().next_run_at, before.next_run_at);
    auto lines = logs_.WithMsg("smart backup: failed to calculate window");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0]["error"].get<std::string>().starts_with(c.error_prefix))
        << lines[0]["error"];
  }

  Reply(std::string("```json\n{}\n```"));  // an empty object is hour 0
  s.recalculate();
  // Hour 0 is a real choice and must replace the 4. At 02:30 today's midnight has passed, so the
  // run is set for the 20th.
  EXPECT_EQ(s.GetOptimalWindow()->OptimalHour, 0);
  EXPECT_EQ(Stored().next_run_at, "2026-12-20T00:00:00Z");
  EXPECT_EQ(
      Stored().optimal_window,
      R"({"optimal_hour":0,"duration_mins":0,"confidence":0.0,"reasoning":"","timezone":""})");
}

// The mode is looked at before the key: manual mode does nothing and logs nothing, smart mode
// without a key logs one line, and only smart mode with a key asks.
TEST_F(BackupSchedulerTest, RecalculationNeedsSmartModeAndAKey) {
  History(10);
  SmartBackupScheduler s(Options());
  s.recalculate();  // manual: nothing at all
  EXPECT_EQ(Prompts(), 0u);
  EXPECT_TRUE(logs_.WithMsg("smart backup: no API key, skipping window calculation").empty());

  StoreMode("smart");
  key_ = "";
  s.recalculate();
  EXPECT_EQ(Prompts(), 0u);
  EXPECT_EQ(logs_.WithMsg("smart backup: no API key, skipping window calculation").size(), 1u);
  // Skipping for want of a key must not put the default window in place.
  EXPECT_FALSE(s.GetOptimalWindow());

  key_ = "k";
  s.recalculate();
  EXPECT_EQ(Prompts(), 1u);
  auto status = s.GetScheduleStatus();
  // This is true although the loops were not started here: the value goes with the smart mode, not
  // with the threads.
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["next_backup_at"], "2026-12-19T05:00:00Z");
  EXPECT_EQ(status["optimal_window"]["optimal_hour"], 5);
  auto calc = logs_.WithMsg("smart backup: optimal window calculated");
  ASSERT_EQ(calc.size(), 1u);
  EXPECT_EQ(calc[0]["hour_utc"], 5);
}

// Moves the clock by hand through one due time and calls the check directly, so each step is exact
// and no waiting is needed.
TEST_F(BackupSchedulerTest, ADueRunMakesOneBackupAndMovesTheNextRunADayOn) {
  StoreMode("smart");
  // The window is stored without a next run, which the first check has to work out from the hour.
  StoreWindow(base::DumpJSON(Hour(3).ToJSON()));
  SmartBackupScheduler s(Options());
  s.InitSmartBackupScheduler();
  EXPECT_EQ(Prompts(), 0u);  // a known window: no recalculation at start-up

  s.runDueCheck();  // 02:30: sets the run for 03:00 today
  // A check that finds no run set only sets one; it does not make a backup on the same call.
  EXPECT_EQ(backups_.load(), 0);
  EXPECT_EQ(Stored().next_run_at, "2026-12-19T03:00:00Z");

  clock_.Advance(29min + 59s);  // 02:59:59
  s.runDueCheck();
  EXPECT_EQ(backups_.load(), 0);

  // From 02:59:59 this lands 40 seconds past the hour. A check rarely falls on the exact second,
  // so a run must count as due at any moment after its time.
  clock_.Advance(1s + 40s);  // 03:00:40, the first check at or after the due time
  s.runDueCheck();
  EXPECT_EQ(backups_.load(), 1);
  // The next run is built from the window's hour, not by adding a day to the moment of the check,
  // so the 40 seconds do not pile up.
  EXPECT_EQ(Stored().next_run_at, "2026-12-20T03:00:00Z");
  EXPECT_EQ(s.GetScheduleStatus()["next_backup_at"], "2026-12-20T03:00:00Z");
  EXPECT_EQ(logs_.WithMsg("smart backup: background backup completed").size(), 1u);

  clock_.Advance(1min);
  // At 03:01:40 the hour is still 3, and only the moved next run stops a second backup.
  s.runDueCheck();
  EXPECT_EQ(backups_.load(), 1);

  // A failed backup is logged and the run still moves on by a day.
  backup_error_ = "disk full";
  clock_.Advance(24h);
  // Now 03:01:40 on the 20th, past that day's run. The failing executor is called once, and the
  // run is not tried again before the 21st.
  s.runDueCheck();
  EXPECT_EQ(backups_.load(), 2);
  EXPECT_EQ(Stored().next_run_at, "2026-12-21T03:00:00Z");
  auto failed = logs_.WithMsg("smart backup: background backup failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "disk full");
}

TEST_F(BackupSchedulerTest, ADueRunWritesOneBackupFileThroughTheBackupService) {
  qv::testing::TempDir dir("backups");
  // Declared before the scheduler, so it is destroyed after it and the executor's reference stays
  // valid.
  BackupService backups({.db = &m_.db(), .backup_dir = dir.File("backups")});
  StoreMode("smart");
  StoreWindow(base::DumpJSON(Hour(3).ToJSON()), "2026-12-19T03:00:00Z");
  SmartBackupSchedulerOptions o = Options();
  // Turns the service's result into the executor's form, where an empty text stands for success.
  o.executor = [&backups]() -> std::string {
    auto made = backups.PerformSystemBackup();
    return made ? std::string() : made.error();
  };
  SmartBackupScheduler s(std::move(o));
  s.InitSmartBackupScheduler();
  clock_.Advance(31min);  // 03:01
  s.runDueCheck();
  // The clock has not moved, so this second check shows that the first had already set the next
  // run before it returned.
  s.runDueCheck();
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.File("backups"))) {
    // Counts copies only; the side file beside each one has the extension .sha256.
    files += e.path().extension() == ".sqlite";
  }
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(logs_.WithMsg("smart backup: background backup completed").size(), 1u);
  EXPECT_EQ(Stored().next_run_at, "2026-12-20T03:00:00Z");
}

// Runs missed while the process was down are not made up one by one: a stored time two days old
// gives a single backup. The next run is then the coming 03:00 on the same day, since it is only
// 02:30.
TEST_F(BackupSchedulerTest, APastStoredRunMakesOneBackupThenFollowsTheHour) {
  StoreMode("smart");
  StoreWindow(base::DumpJSON(Hour(3).ToJSON()), "2026-12-17T03:00:00Z");
  SmartBackupScheduler s(Options());
  s.InitSmartBackupScheduler();
  s.runDueCheck();
  s.runDueCheck();
  EXPECT_EQ(backups_.load(), 1);
  EXPECT_EQ(Stored().next_run_at, "2026-12-19T03:00:00Z");
}

// Manual mode removes the next run but keeps the window. That lets the return to smart mode set a
// run at once from the known hour, without a prompt.
TEST_F(BackupSchedulerTest, ManualModeClearsTheRunAndSmartSetsItAgainWithoutAsking) {
  StoreMode("smart");
  StoreWindow(base::DumpJSON(Hour(3).ToJSON()), "2026-12-19T03:00:00Z");
  SmartBackupScheduler s(Options());
  s.InitSmartBackupScheduler();

  // The mode is stored first and then announced, the same order as for the change back to smart
  // below.
  StoreMode("manual");
  s.SetMode("manual");
  EXPECT_EQ(Stored().next_run_at, "");
  auto status = s.GetScheduleStatus();
  EXPECT_EQ(status["mode"], "manual");
  EXPECT_EQ(status["running"], false);
  // The key is left out when there is no run, not given as an empty text.
  EXPECT_FALSE(status.contains("next_backup_at"));
  EXPECT_TRUE(status.contains("optimal_window"));

  clock_.Advance(2h);  // past the hour: manual mode makes no backup
  s.runDueCheck();
  EXPECT_EQ(backups_.load(), 0);

  StoreMode("smart");
  s.SetMode("smart");  // 04:30: the next 03:00 is tomorrow's
  EXPECT_EQ(Stored().next_run_at, "2026-12-20T03:00:00Z");
  status = s.GetScheduleStatus();
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["next_backup_at"], "2026-12-20T03:00:00Z");
  std::vector<std::string> keys;
  for (const auto& [k, v] : status) keys.push_back(k);
  // With a window known and smart mode on, the status has exactly these four members.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"mode", "next_backup_at", "optimal_window", "running"}));
  EXPECT_EQ(Prompts(), 0u);
}

// Smart mode alone is not enough for a run: without a window there is no hour to count from, so
// neither SetMode nor the check may invent one.
TEST_F(BackupSchedulerTest, SmartWithoutAWindowStoresNoRun) {
  StoreMode("smart");
  key_ = "";  // the start-up recalculation finds no key
  SmartBackupScheduler s(Options());
  s.InitSmartBackupScheduler();
  // Waits for the background attempt to end, so that it cannot overlap with the steps that follow.
  s.WaitForRecalculations();
  s.SetMode("smart");
  EXPECT_EQ(Stored().next_run_at, "");
  auto status = s.GetScheduleStatus();
  EXPECT_EQ(status["running"], true);
  EXPECT_FALSE(status.contains("optimal_window"));
  s.runDueCheck();
  EXPECT_EQ(backups_.load(), 0);
}

// A bad stored value counts as no value: it is logged once, and start-up then asks for a new
// window and stores it over the bad one.
TEST_F(BackupSchedulerTest, AnUnusableStoredWindowIsIgnoredAndRecalculated) {
  History(10);
  struct Case {
    const char* name;
    const char* window;
    const char* next;
    const char* warning;
  };
  // The window is read by the same rules as a reply, so hour 30 and 3.5 fail here too. The last
  // row has no window but a next run that is not a time, which has its own warning.
  const std::vector<Case> cases = {
      {"not JSON", "{broken", "", "smart backup: failed to parse cached optimal window"},
      {"hour out of range", R"({"optimal_hour":30})", "",
       "smart backup: failed to parse cached optimal window"},
      {"fraction", R"({"optimal_hour":3.5})", "",
       "smart backup: failed to parse cached optimal window"},
      {"bad next run", "", "tomorrow", "smart backup: failed to parse cached next run time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    {
      std::lock_guard lock(mu_);
      prompts_.clear();
    }
    StoreMode("smart");
    // Overwrites the good window the round before has saved, without which this round would start
    // from usable data.
    StoreWindow(c.window, c.next);
    SmartBackupScheduler s(Options());
    s.InitSmartBackupScheduler();
    // The recalculation at start-up runs in the background, so the checks below must wait until it
    // has finished.
    s.WaitForRecalculations();
    EXPECT_EQ(logs_.WithMsg(c.warning).size(), 1u);
    EXPECT_EQ(Prompts(), 1u);
    EXPECT_EQ(s.GetOptimalWindow()->OptimalHour, 5);
    // Hour 5 from the scripted answer, seen from 02:30, gives a run on the same day.
    EXPECT_EQ(Stored().next_run_at, "2026-12-19T05:00:00Z");
    auto init = logs_.WithMsg("smart backup scheduler initialized");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0]["mode"], "smart");
  }
}

// Each way of not knowing the mode falls back to manual, in which no backup is started: a NULL
// column, no settings row at all, and a closed database.
TEST_F(BackupSchedulerTest, NullOrMissingModeIsManual) {
  SmartBackupScheduler s(Options());
  Exec("UPDATE settings SET backup_schedule_mode = NULL");
  EXPECT_EQ(s.currentMode(), "manual");
  Exec("DELETE FROM settings");
  EXPECT_EQ(s.currentMode(), "manual");
  m_.db().Close();
  EXPECT_EQ(s.currentMode(), "manual");
  // With the database closed, start-up logs that the state could not be loaded and carries on.
  s.InitSmartBackupScheduler();
  EXPECT_EQ(logs_.WithMsg("smart backup: failed to load persisted state").size(), 1u);
  EXPECT_EQ(s.GetScheduleStatus()["running"], false);
}

// Here the real loops run on short periods while the time they compare against is still the fake
// clock, so every step is waited for by polling.
TEST_F(BackupSchedulerTest, TheLoopsCheckOnTheirPeriodsAndStopWithTheLifecycle) {
  StoreMode("smart");
  StoreWindow(base::DumpJSON(Hour(3).ToJSON()));
  std::stop_source lifecycle;
  SmartBackupSchedulerOptions o = Options();
  o.context = lifecycle.get_token();
  o.first_check = 1ms;
  o.due_check = 2ms;
  SmartBackupScheduler s(std::move(o));
  s.InitSmartBackupScheduler();
  // The first check sets the run (03:00 today); at 03:00 the executor loop makes the backup.
  ASSERT_TRUE(WaitFor([&] { return Stored().next_run_at == "2026-12-19T03:00:00Z"; }));
  clock_.Advance(30min);
  ASSERT_TRUE(WaitFor([&] { return backups_.load() == 1; }));
  // The count rises inside the executor, before the new run is stored, so this too has to be
  // polled.
  ASSERT_TRUE(WaitFor([&] { return Stored().next_run_at == "2026-12-20T03:00:00Z"; }));
  lifecycle.request_stop();
  // Each of the two loops logs its own end, so both lines show that neither ignored the token.
  ASSERT_TRUE(WaitFor([&] {
    return logs_.WithMsg("smart backup scheduler: shutdown signal received").size() == 1 &&
           logs_.WithMsg("smart backup executor: shutdown signal received").size() == 1;
  }));
  EXPECT_EQ(backups_.load(), 1);
}

// The start-up in manual mode asks nothing, so the window can only come from the first check of
// the loop, which reads the mode again when it comes round.
TEST_F(BackupSchedulerTest, TheFirstCheckRecalculatesWhenNoWindowIsKnown) {
  History(10);
  StoreMode("manual");
  SmartBackupSchedulerOptions o = Options();
  o.first_check = 1ms;
  SmartBackupScheduler s(std::move(o));
  s.InitSmartBackupScheduler();  // manual: no start-up recalculation
  StoreMode("smart");            // stored before the first check comes round
  ASSERT_TRUE(WaitFor([&] { return s.GetOptimalWindow().has_value(); }));
  EXPECT_EQ(Prompts(), 1u);
}

// The scheduler is destroyed while an answer is pending, and the answer must still be stored.
TEST_F(BackupSchedulerTest, DestructionWaitsForARunningRecalculation) {
  StoreMode("smart");
  History(10);
  std::atomic<bool> asked{false};
  SmartBackupSchedulerOptions o = Options();
  o.ask = [&](const std::string&) -> std::expected<std::string, AIAskError> {
    // Set before the sleep, so the test can leave the scope while the question is open.
    asked.store(true);
    std::this_thread::sleep_for(20ms);
    return std::string(R"({"optimal_hour":6})");
  };
  {
    SmartBackupScheduler s(std::move(o));
    s.TriggerRecalculation();
    ASSERT_TRUE(WaitFor([&] { return asked.load(); }));
  }
  // The run is written only after the reply. Without the wait in the destructor this read could
  // come too early and find no run.
  EXPECT_EQ(Stored().next_run_at, "2026-12-19T06:00:00Z");
}

}  // namespace
}  // namespace qv::services
