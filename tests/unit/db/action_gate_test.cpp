// Tests of the action-gate queue store: gating, the status machine and its final states, the
// approval API's reads (filter, cap, order, unreadable rows, id as text) and guarded decisions.
#include "db/action_gate.h"

#include <gtest/gtest.h>

#include <thread>

#include "../test_support.h"
#include "base/rfc3339.h"
#include "db_test_util.h"

namespace qv::db {
namespace {

using qv::testing::LogCapture;
using testing::MigratedDB;

// Each test works on its own migrated database with captured logs and a fake clock, queues actions
// through the gate and reads the rows back with plain SQL to see what was really stored. A row
// starts as pending, a decision makes it approved or rejected, and only an approved row moves on
// to executed or failed. The tests follow that path, try the moves that must be refused, and check
// what callers get when the database is unusable. Log lines are part of the checks, as several
// store calls report failure in no other way.
class DbActionGateTest : public ::testing::Test {
 protected:
  struct State {
    std::string status, resolved_at, execution_log;
    // Tells a log that was never written (NULL) from an empty one, which Text alone may not show.
    bool log_null = true;
  };
  State Read(int64_t id) {
    auto r = m_.db().QueryRow(
        "SELECT status, resolved_at, execution_log FROM pending_actions WHERE id = ?", {id});
    // The outer test covers a failed query and the inner one a missing row. Both give a status no
    // test expects, so the caller's comparison fails instead of a bad access.
    if (!r || !*r) return {"<missing>", "", "", true};
    return {(*r)->Text(0), (*r)->Text(1), (*r)->Text(2), (*r)->IsNull(2)};
  }
  // Writes the status directly, so tests can start from states and spellings that the decision
  // calls do not produce. The fixed resolved_at is a marker that shows later whether a call
  // touched the row. A failed ASSERT here leaves only this helper, and the test carries on.
  void SetStatus(int64_t id, std::string_view status) {
    ASSERT_TRUE(
        m_.db().Exec("UPDATE pending_actions SET status = ?, resolved_at = '2020-01-01 00:00:00', "
                     "resolved_by = 'admin' WHERE id = ?",
                     {status, id}));
  }

  // Members are built in declaration order, so capture is already running when the database opens,
  // and db_ below can take its address from a finished m_.
  LogCapture logs_;
  MigratedDB m_;
  // The gate calls take a pointer, and a test may set this one to null to stand for no open
  // database.
  Database* db_ = &m_.db();
  base::FakeClock clock_;
};

TEST_F(DbActionGateTest, SafeIsNotGatedAnythingElseIs) {
  // Only the exact text "safe" lets the action through. The result is id 0 and not gated, with no
  // row and no log line.
  EXPECT_EQ(QueueAction(db_, "safe", "self-heal", "restart nginx", "down"),
            (QueueResult{0, false}));
  EXPECT_TRUE(logs_.WithMsg("action gate queued").empty());
  auto rows = m_.db().QueryRow("SELECT COUNT(*) FROM pending_actions");
  ASSERT_TRUE(rows && *rows);
  EXPECT_EQ((*rows)->Int(0), 0);

  // The capital S is enough to have the action held, so an unknown or misspelt class is gated too.
  // The id is 1 because the safe call above inserted nothing.
  QueueResult q = QueueAction(db_, "Safe", "Veskari", "restart nginx", "down");
  EXPECT_TRUE(q.gated);
  EXPECT_EQ(q.id, 1);
  EXPECT_EQ(Read(q.id).status, "pending");
  QueueResult q2 = QueueAction(db_, "critical", "self-heal", "restart db", "crashed");
  EXPECT_EQ(q2, (QueueResult{2, true}));

  auto logged = logs_.WithMsg("action gate queued");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1]["classification"], "critical");
  EXPECT_EQ(logged[1]["action_id"], 2);
  EXPECT_EQ(logged[1]["source"], "self-heal");
  EXPECT_EQ(logged[1]["action"], "restart db");
  EXPECT_EQ(logged[1]["reason"], "crashed");
}

TEST_F(DbActionGateTest, FailedQueueStillGates) {
  // Dropping the table makes the insert fail while the connection itself still works.
  ASSERT_TRUE(m_.db().Exec("DROP TABLE pending_actions"));
  // A lost queue entry must not turn into permission: the action stays gated, and id 0 says there
  // is no row to approve.
  EXPECT_EQ(QueueAction(db_, "warn", "self-heal", "restart x", "r"), (QueueResult{0, true}));
  auto logged = logs_.WithMsg("[action-gates] Failed to queue action");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["level"], "INFO");
  db_ = nullptr;  // no open handle
  EXPECT_EQ(QueueAction(db_, "warn", "self-heal", "restart x", "r"), (QueueResult{0, true}));
  EXPECT_FALSE(IsActionApproved(db_, 1));
}

TEST_F(DbActionGateTest, StatusMachine) {
  enum class Op { kExecuted, kFailed, kExecutedThenFailed };
  struct Case {
    const char* name;
    const char* start;  // status set before the operation ("pending" leaves the new row)
    Op op;
    const char* want_status;
    // Says whether any step of the operation wrote to the row, so the case that executes and then
    // fails expects true with the first call's result.
    bool want_changed;
  };
  // Both marks need the exact status "approved". The capitalised row shows that case matters, and
  // the double operation shows that the later failure cannot overwrite a finished run.
  const Case cases[] = {
      {"pending is not executed", "pending", Op::kExecuted, "pending", false},
      {"pending is not failed", "pending", Op::kFailed, "pending", false},
      {"approved becomes executed", "approved", Op::kExecuted, "executed", true},
      {"approved becomes failed", "approved", Op::kFailed, "failed", true},
      {"executed stays executed", "approved", Op::kExecutedThenFailed, "executed", true},
      {"rejected is final", "rejected", Op::kExecuted, "rejected", false},
      {"failed is final", "failed", Op::kExecuted, "failed", false},
      {"status match is exact", "Approved", Op::kExecuted, "Approved", false},
  };
  // Read once for the whole table, which works because the test does not move the fake clock.
  const std::string now = base::FormatRFC3339Local(clock_.Now());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueueResult q = QueueAction(db_, "warn", "self-heal", "restart svc", "test");
    ASSERT_TRUE(q.gated);
    if (std::string_view(c.start) != "pending") SetStatus(q.id, c.start);
    // Taken after SetStatus, since that call changes resolved_at as well.
    const State before = Read(q.id);
    switch (c.op) {
      case Op::kExecuted:
        MarkActionExecuted(db_, q.id, "ok: restarted", clock_);
        break;
      case Op::kFailed:
        MarkActionFailed(db_, q.id, "error: exit 1", clock_);
        break;
      case Op::kExecutedThenFailed:
        MarkActionExecuted(db_, q.id, "ok: restarted", clock_);
        MarkActionFailed(db_, q.id, "error: exit 1", clock_);
        break;
    }
    const State after = Read(q.id);
    EXPECT_EQ(after.status, c.want_status);
    if (c.want_changed) {
      // The expected time goes through NormalizeTimeText because the value read back has that form
      // and not the local one.
      EXPECT_EQ(after.resolved_at, NormalizeTimeText(now));
      EXPECT_EQ(after.execution_log,
                std::string_view(c.want_status) == "executed" ? "ok: restarted" : "error: exit 1");
    } else {
      // A refused call must leave the earlier time alone: the 2020 marker for prepared rows, or
      // whatever a new pending row had.
      EXPECT_EQ(after.resolved_at, before.resolved_at);
      EXPECT_TRUE(after.log_null);
    }
  }
  EXPECT_TRUE(logs_.WithMsg("failed to mark action as executed").empty());
  // Unknown ids are left alone without a log line.
  MarkActionExecuted(db_, 9999, "x", clock_);
  // An update that matches no row is not an error. Only a failing statement is logged, as the test
  // with the closed database shows.
  EXPECT_TRUE(logs_.WithMsg("failed to mark action as executed").empty());
}

TEST_F(DbActionGateTest, IsActionApproved) {
  QueueResult pending = QueueAction(db_, "warn", "s", "a", "r");
  QueueResult approved = QueueAction(db_, "warn", "s", "a", "r");
  QueueResult capital = QueueAction(db_, "warn", "s", "a", "r");
  SetStatus(approved.id, "approved");
  SetStatus(capital.id, "APPROVED");
  // 0 is the id a failed queue attempt returns, so it must not pass as approved.
  EXPECT_FALSE(IsActionApproved(db_, 0));
  EXPECT_FALSE(IsActionApproved(db_, pending.id));
  EXPECT_TRUE(IsActionApproved(db_, approved.id));
  EXPECT_FALSE(IsActionApproved(db_, capital.id));
  EXPECT_FALSE(IsActionApproved(db_, 12345));
  MarkActionExecuted(db_, approved.id, "done", clock_);
  // Approval ends once the action has been executed, so one approval cannot be used for a second
  // run.
  EXPECT_FALSE(IsActionApproved(db_, approved.id));
}

TEST_F(DbActionGateTest, RacingMarksSettleOnce) {
  // Repeats the race because a single round might let the same thread win without the two ever
  // overlapping.
  for (int round = 0; round < 20; ++round) {
    QueueResult q = QueueAction(db_, "warn", "s", "a", "r");
    SetStatus(q.id, "approved");
    // Both threads start from the same approved row through one database handle. The status check
    // and the write must be a single step, or both calls could find it approved and the later one
    // overwrite the first.
    std::thread a([&] { MarkActionExecuted(db_, q.id, "ok", clock_); });
    std::thread b([&] { MarkActionFailed(db_, q.id, "bad", clock_); });
    a.join();
    b.join();
    const State s = Read(q.id);
    SCOPED_TRACE(round);
    // Whichever won, the log belongs to the status that was written.
    if (s.status == "executed") {
      EXPECT_EQ(s.execution_log, "ok");
    } else {
      EXPECT_EQ(s.status, "failed");
      EXPECT_EQ(s.execution_log, "bad");
    }
  }
}

TEST_F(DbActionGateTest, MarkFailuresAreLogged) {
  // The handle stays non-null but its statements now fail, which is a different path from the null
  // pointer tested earlier.
  m_.db().Close();
  MarkActionExecuted(db_, 1, "x", clock_);
  MarkActionFailed(db_, 1, "x", clock_);
  auto exec = logs_.WithMsg("failed to mark action as executed");
  auto fail = logs_.WithMsg("failed to mark action as failed");
  ASSERT_EQ(exec.size(), 1u);
  ASSERT_EQ(fail.size(), 1u);
  EXPECT_EQ(exec[0]["action_id"], 1);
  EXPECT_EQ(exec[0]["error"], "database is closed");
  // If the status cannot be read, the answer is no, so a broken database does not release an
  // action.
  EXPECT_FALSE(IsActionApproved(db_, 1));
}

TEST_F(DbActionGateTest, ListingFiltersCapsAndSkipsUnreadableRows) {
  // Even numbers are pending and odd ones approved, which makes 53 and 52 rows. The times rise by
  // one second each, so a104 is the newest of them at 10:01:44.
  for (int i = 0; i < 105; ++i) {
    ASSERT_TRUE(m_.db().Exec(
        "INSERT INTO pending_actions (source, action, reason, status, created_at) VALUES "
        "('qv-heal', ?, 'why', ?, ?)",
        {"a" + std::to_string(i), i % 2 ? "approved" : "pending",
         "2026-01-01 10:" + std::string(i / 60 < 1 ? "00" : "01") + ":" + (i % 60 < 10 ? "0" : "") +
             std::to_string(i % 60)}));
  }
  // A reason of NULL cannot be read as text.
  ASSERT_TRUE(m_.db().Exec(
      "INSERT INTO pending_actions (source, action, reason, status, created_at) VALUES "
      "('Veskari', 'broken', NULL, 'pending', '2027-01-01 00:00:00')"));
  auto all = ListActions(m_.db(), "all");
  ASSERT_TRUE(all);
  // The newest 100 rows are read; the unreadable one among them is left out.
  ASSERT_EQ(all->size(), 99u);
  EXPECT_EQ(all->front().Action, "a104");
  // The broken row is dated 2027 and so takes one of the 100 places. The other 99 go to a104 down
  // to a6, and the skipped row is not replaced by an older one.
  EXPECT_EQ(all->back().Action, "a6");
  // The stored text has a blank and no zone, and the listing gives it in RFC 3339 form as UTC.
  EXPECT_EQ(all->front().CreatedAt, "2026-01-01T10:01:44Z");
  EXPECT_FALSE(all->front().ExecutionLog);
  auto scan = logs_.WithMsg("[action-gates] Row scan error");
  ASSERT_EQ(scan.size(), 1u);
  EXPECT_EQ(scan[0]["error"],
            "sql: Scan error on column index 4, name \"reason\": converting NULL to string is "
            "unsupported");
  auto approved = ListActions(m_.db(), "approved");
  ASSERT_TRUE(approved);
  // The filter runs before the cap. Taking the newest 100 first would leave only the odd numbers
  // from a7 to a103, which is 49 rows.
  EXPECT_EQ(approved->size(), 52u);
  for (const auto& a : *approved) EXPECT_EQ(a.Status, "approved");
  // A filter that matches nothing gives an empty list and not an error.
  EXPECT_TRUE(ListActions(m_.db(), "executed")->empty());
}

TEST_F(DbActionGateTest, FindActionBindsTheIdAsText) {
  const int64_t id = QueueAction(db_, "warn", "qv-heal", "restart:x:systemd", "down").id;
  MarkActionFailed(db_, id, "never approved", clock_);  // not approved: unchanged
  // A leading zero still finds the row, because SQLite turns numeric text into a number when it
  // compares it with an integer column.
  for (const std::string& text : {std::to_string(id), "0" + std::to_string(id)}) {
    SCOPED_TRACE(text);
    auto found = FindAction(m_.db(), text);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->ID, id);
    EXPECT_FALSE((*found)->ResolvedBy);
  }
  // Text that is no number matches no id and gives the same result as an unknown number: a
  // successful call with an empty inner value. The outer value would be empty only if the query
  // itself failed.
  for (const char* text : {"abc", "", "99999"}) {
    SCOPED_TRACE(text);
    auto found = FindAction(m_.db(), text);
    ASSERT_TRUE(found);
    EXPECT_FALSE(*found);
    auto status = ActionStatus(m_.db(), text);
    ASSERT_TRUE(status);
    EXPECT_FALSE(*status);
  }
}

TEST_F(DbActionGateTest, DecisionsMoveOnlyPendingRows) {
  const int64_t a = QueueAction(db_, "warn", "qv-heal", "a", "r").id;
  const int64_t b = QueueAction(db_, "warn", "qv-heal", "b", "r").id;
  const std::string ida = std::to_string(a), idb = std::to_string(b);
  // The result is the number of rows moved, so a caller learns from 0 that the action was already
  // decided or does not exist.
  EXPECT_EQ(DecideAction(m_.db(), ida, Decision::kApprove, "root@example.test", clock_), 1);
  EXPECT_EQ(DecideAction(m_.db(), ida, Decision::kReject, "other", clock_), 0);
  EXPECT_EQ(DecideAction(m_.db(), ida, Decision::kApprove, "other", clock_), 0);
  EXPECT_EQ(DecideAction(m_.db(), idb, Decision::kReject, "admin", clock_), 1);
  EXPECT_EQ(DecideAction(m_.db(), "abc", Decision::kReject, "admin", clock_), 0);
  auto ra = FindAction(m_.db(), ida);
  ASSERT_TRUE(ra && *ra);
  EXPECT_EQ((*ra)->Status, "approved");
  // Still the first decider, so the two refused calls changed neither the status nor the name.
  EXPECT_EQ((*ra)->ResolvedBy, "root@example.test");
  EXPECT_EQ((*ra)->ResolvedAt, base::FormatRFC3339Local(clock_.Now()));
  EXPECT_EQ((*ActionStatus(m_.db(), idb)), "rejected");
  // The approved row goes on to its final state; the JSON shows what is set.
  MarkActionExecuted(db_, a, "restarted", clock_);
  auto json = (*FindAction(m_.db(), ida))->ToJSON();
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  // Comparing vectors fixes the order of the keys as well as their presence. The last three appear
  // because this row has been both decided and executed.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "classification", "source", "action", "reason",
                                            "status", "created_at", "resolved_at", "resolved_by",
                                            "execution_log"}));
  EXPECT_EQ(json["execution_log"], "restarted");
}

}  // namespace
}  // namespace qv::db
