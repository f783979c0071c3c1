// Tests of the pruning pass (rows at and around each boundary) and of the pruning loop's
// start and stop.
#include "db/prune.h"

#include <gtest/gtest.h>

#include <stop_token>

#include "../test_support.h"
#include "base/rfc3339.h"
#include "db_test_util.h"

namespace qv::db {
namespace {

using namespace std::chrono_literals;
using qv::testing::LogCapture;
using testing::MigratedDB;

// Checks one pruning pass row by row, then the background loop around it. Pass tests insert rows
// on either side of each limit, call PruneExpiredData, and compare both the surviving rows and the
// captured log records. Expiry times are built from the fake clock, while the age limits in days
// use the database's own current time. Loop tests end the loop through Stop or an outside stop
// token, so no test waits for the long production delays.
class DbPruneTest : public ::testing::Test {
 protected:
  // The fake clock does not move between the insert and the pass, so At(0s) is exactly the moment
  // the pass treats as now. A running clock could not test that boundary reliably.
  std::string At(std::chrono::seconds delta) {
    return base::FormatRFC3339Local(clock_.Now() + delta);
  }
  int64_t Count(const std::string& table, const std::string& where, const Params& p = {}) {
    // Table and condition are pasted into the SQL text, and the condition "1" matches every row. A
    // failed query gives -1, which cannot be mistaken for an expected count of 0 or 1.
    auto r = m_.db().QueryRow("SELECT COUNT(*) FROM " + table + " WHERE " + where, p);
    return (r && *r) ? (*r)->Int(0) : -1;
  }

  LogCapture logs_;
  MigratedDB m_;
  base::FakeClock clock_;
};

TEST_F(DbPruneTest, PassRemovesExactlyTheExpiredRows) {
  Database& db = m_.db();
  struct Row {
    const char* name;
    std::string sql;
    Params params;
    bool want_kept;
  };
  // A row goes only when its expiry lies before now: a1 at -1 s is removed and a2 at 0 s stays. A
  // used code or a revoked token goes even with time left, as a3 does with 600 s. For the rows
  // judged by age, the limits lie between 89 and 91 days and between 29 and 31 days.
  const std::vector<Row> rows = {
      {"auth code expired a second ago",
       "INSERT INTO oidc_auth_codes (code, client_id, user_id, redirect_uri, expires_at) "
       "VALUES ('a1', 'c', 1, 'r', ?)",
       {At(-1s)},
       false},
      {"auth code expiring now",
       "INSERT INTO oidc_auth_codes (code, client_id, user_id, redirect_uri, expires_at) "
       "VALUES ('a2', 'c', 1, 'r', ?)",
       {At(0s)},
       true},
      {"auth code used but not expired",
       "INSERT INTO oidc_auth_codes (code, client_id, user_id, redirect_uri, expires_at, used) "
       "VALUES ('a3', 'c', 1, 'r', ?, 1)",
       {At(600s)},
       false},
      {"device code expired",
       "INSERT INTO oidc_device_codes (device_code, user_code, client_id, expires_at) "
       "VALUES ('d1', 'u1', 'c', ?)",
       {At(-1s)},
       false},
      {"device code live",
       "INSERT INTO oidc_device_codes (device_code, user_code, client_id, expires_at) "
       "VALUES ('d2', 'u2', 'c', ?)",
       {At(1s)},
       true},
      {"refresh token revoked",
       "INSERT INTO oidc_refresh_tokens (token, client_id, user_id, expires_at, revoked) "
       "VALUES ('r1', 'c', 1, ?, 1)",
       {At(3600s)},
       false},
      {"refresh token live",
       "INSERT INTO oidc_refresh_tokens (token, client_id, user_id, expires_at) "
       "VALUES ('r2', 'c', 1, ?)",
       {At(3600s)},
       true},
      {"session expired",
       "INSERT INTO active_sessions (jti, user_id, expires_at) VALUES ('s1', 1, ?)",
       {At(-60s)},
       false},
      {"session live",
       "INSERT INTO active_sessions (jti, user_id, expires_at) VALUES ('s2', 1, ?)",
       {At(60s)},
       true},
      {"metrics 91 days old",
       "INSERT INTO metrics_history (id, timestamp) VALUES (1, datetime('now', '-91 days'))",
       {},
       false},
      {"metrics 89 days old",
       "INSERT INTO metrics_history (id, timestamp) VALUES (2, datetime('now', '-89 days'))",
       {},
       true},
      {"login 91 days old",
       "INSERT INTO login_history (id, created_at) VALUES (1, datetime('now', '-91 days'))",
       {},
       false},
      {"login today", "INSERT INTO login_history (id) VALUES (2)", {}, true},
      {"billing event 31 days old",
       "INSERT INTO billing_webhook_events (id, provider, event_id, payload, processed_at) "
       "VALUES (1, 'p', 'e1', '{}', datetime('now', '-31 days'))",
       {},
       false},
      {"billing event 29 days old",
       "INSERT INTO billing_webhook_events (id, provider, event_id, payload, processed_at) "
       "VALUES (2, 'p', 'e2', '{}', datetime('now', '-29 days'))",
       {},
       true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(db.Exec(r.sql, r.params));
  }
  // Left alone by pruning.
  ASSERT_TRUE(
      db.Exec("INSERT INTO pending_actions (source, action, created_at) "
              "VALUES ('x', 'y', datetime('now', '-400 days'))"));

  PruneExpiredData(db, clock_);

  // The counts work in pairs: one row in total and one row with the expected key together show
  // that the right row survived.
  EXPECT_EQ(Count("oidc_auth_codes", "1"), 1);
  EXPECT_EQ(Count("oidc_auth_codes", "code = 'a2'"), 1);
  EXPECT_EQ(Count("oidc_device_codes", "device_code = 'd2'"), 1);
  EXPECT_EQ(Count("oidc_device_codes", "1"), 1);
  EXPECT_EQ(Count("oidc_refresh_tokens", "1"), 1);
  EXPECT_EQ(Count("oidc_refresh_tokens", "token = 'r2'"), 1);
  EXPECT_EQ(Count("active_sessions", "1"), 1);
  EXPECT_EQ(Count("active_sessions", "jti = 's2'"), 1);
  EXPECT_EQ(Count("metrics_history", "1"), 1);
  EXPECT_EQ(Count("metrics_history", "id = 2"), 1);
  EXPECT_EQ(Count("login_history", "1"), 1);
  EXPECT_EQ(Count("login_history", "id = 2"), 1);
  EXPECT_EQ(Count("billing_webhook_events", "1"), 1);
  EXPECT_EQ(Count("billing_webhook_events", "id = 2"), 1);
  EXPECT_EQ(Count("pending_actions", "1"), 1);

  std::map<std::string, int64_t> removed;
  // Records are keyed by table, and each should carry the number of rows removed there;
  // oidc_auth_codes has 2 because both a1 and a3 go.
  for (const auto& r : logs_.WithMsg("prune completed")) {
    removed[r["table"].get<std::string>()] = r["rows_removed"].get<int64_t>();
  }
  const std::map<std::string, int64_t> want = {
      {"oidc_auth_codes", 2},       {"oidc_device_codes", 1}, {"oidc_refresh_tokens", 1},
      {"active_sessions", 1},       {"metrics_history", 1},   {"login_history", 1},
      {"billing_webhook_events", 1}};
  // Comparing whole maps also catches a record for a table that should not have been logged.
  EXPECT_EQ(removed, want);
  EXPECT_TRUE(logs_.WithMsg("prune error").empty());

  // A second pass removes nothing and logs nothing.
  logs_.Clear();
  // The clock has not moved, so nothing new has expired, and a table with no removals must produce
  // no record.
  PruneExpiredData(db, clock_);
  EXPECT_TRUE(logs_.WithMsg("prune completed").empty());
}

TEST_F(DbPruneTest, FailingStatementDoesNotStopThePass) {
  Database& db = m_.db();
  // With its table gone, the device code statement must fail; the expired session shows that the
  // other tables are still handled.
  ASSERT_TRUE(db.Exec("DROP TABLE oidc_device_codes"));
  ASSERT_TRUE(db.Exec("INSERT INTO active_sessions (jti, user_id, expires_at) VALUES ('s', 1, ?)",
                      {At(-1s)}));
  PruneExpiredData(db, clock_);
  auto errors = logs_.WithMsg("prune error");
  // Exactly one error is expected, so a failure in one table must not be reported again for
  // another.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["table"], "oidc_device_codes");
  EXPECT_EQ(errors[0]["level"], "ERROR");
  EXPECT_EQ(Count("active_sessions", "1"), 0);
}

TEST_F(DbPruneTest, LoopRunsPassesUntilStopped) {
  ASSERT_TRUE(m_.db().Exec(
      "INSERT INTO active_sessions (jti, user_id, expires_at) VALUES ('s', 1, ?)", {At(-1s)}));
  PruneLoopOptions opts;
  opts.initial_delay = 0ms;
  opts.period = 5ms;
  // The options hold plain pointers, so the database and the clock must outlive the loop; here
  // both are fixture members.
  opts.db = &m_.db();
  opts.clock = &clock_;
  auto loop = StartPruneLoop(opts);
  // Asking for three passes shows that the loop repeats after its period. The 30 s is only a limit
  // for a hang, since passes are 5 ms apart.
  EXPECT_TRUE(loop->WaitForPasses(3, 30s));
  // The loop is stopped before the table is read and before the fixture members it points to are
  // destroyed.
  loop->Stop();
  EXPECT_EQ(Count("active_sessions", "1"), 0);
}

TEST_F(DbPruneTest, StopInterruptsTheInitialDelay) {
  auto loop = StartPruneLoop();  // production delays: 30 s, then 15 min
  auto started = logs_.WithMsg("database prune loop started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["interval"], "15m");
  loop->Stop();  // returns at once instead of after 30 s
  // The stop came during the initial delay, so not even one pass may have run.
  EXPECT_EQ(loop->Passes(), 0u);
}

TEST_F(DbPruneTest, OutsideStopTokenEndsTheLoop) {
  std::stop_source source;
  PruneLoopOptions opts;
  // With an hour before the first pass, db and clock can stay at their defaults: the stop arrives
  // long before either is needed.
  opts.initial_delay = std::chrono::hours(1);
  opts.stop = source.get_token();
  auto loop = StartPruneLoop(opts);
  source.request_stop();
  loop.reset();  // joins the already stopped thread
  // There is no value to compare; the failure this test guards against is a hang in the reset
  // above.
  SUCCEED();
}

}  // namespace
}  // namespace qv::db
