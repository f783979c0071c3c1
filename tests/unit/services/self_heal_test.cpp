// Tests of the self-heal worker: the restart budget, which services a pass picks, the gated
// road through the action-gate queue (row text, approval, rejection, deadline), automatic
// approval, the recovery's commands and outcome records, and the loop's start and stop. The
// service manager is a fake `systemctl` first on PATH that records its argv.
#include "services/self_heal.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "../db/db_test_util.h"
#include "../test_support.h"
#include "../wait_for.h"
#include "base/process.h"
#include "config/settings.h"
#include "services/lifecycle.h"
#include "services/notifications.h"
#include "services/self_heal_recovery.h"
#include "services/service_host_paths.h"

namespace qv::services {
namespace {

using db::testing::MigratedDB;
using qv::testing::LogCapture;
using qv::testing::TempDir;
using namespace std::chrono_literals;

using qv::testing::WaitFor;

// FakeTools puts a directory of fake tools first on PATH. Each tool appends its argv to
// <dir>/<tool>.argv as one line "[arg1][arg2]...", prints "  done: ARGS" to standard output and
// "warn: on stderr" to standard error, and exits with the code in <dir>/<tool>.exit (0 when
// absent). The fake sudo records its argv and then runs the rest of it.
class FakeTools {
 public:
  // The old PATH is saved first and kept behind the fake directory, so the fakes win while sh and
  // cat are still found. The bin directory has to exist before a tool is written into it. PATH
  // belongs to the whole process, so two of these objects must not overlap in ways that restore it
  // out of order.
  FakeTools() : old_path_(getenv("PATH") ? getenv("PATH") : "") {
    std::filesystem::create_directory(dir_.File("bin"));
    Add("systemctl");
    // Handing over with exec makes the wrapped command's exit code that of sudo, and the wrapped
    // tool records its own call as well.
    Write("sudo", Record("sudo") + "exec \"$@\"\n");
    setenv("PATH", (dir_.File("bin") + ":" + old_path_).c_str(), 1);
  }
  ~FakeTools() { setenv("PATH", old_path_.c_str(), 1); }

  // Add creates the fake tool `name` in the bin directory.
  void Add(const std::string& name) {
    // The exit file is looked up on each run, so SetExit changes a tool's result without rewriting
    // the script, and the code stays until it is set again.
    Write(name, Record(name) +
                    "printf '  done: %s\\n' \"$*\"\n"
                    "echo 'warn: on stderr' >&2\n"
                    "code=0\n"
                    "if [ -f '" +
                    dir_.File(name + ".exit") + "' ]; then code=$(cat '" +
                    dir_.File(name + ".exit") +
                    "'); fi\n"
                    "exit \"$code\"\n");
  }
  void SetExit(const std::string& name, int code) {
    std::ofstream(dir_.File(name + ".exit")) << code;
  }
  std::string Bin(const std::string& name) const { return dir_.File("bin/" + name); }
  // A tool that never ran has no log file; the stream then fails to open and the result is empty,
  // which is how tests show that nothing was run.
  std::vector<std::string> Calls(const std::string& name) const {
    std::vector<std::string> out;
    std::ifstream in(dir_.File(name + ".argv"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::string Record(const std::string& name) const {
    const std::string log = dir_.File(name + ".argv");
    // The shell's printf repeats its format for each argument, so `restart -- nginx` is logged as
    // [restart][--][nginx]. The brackets keep argument borders visible, which a line joined with
    // spaces would lose.
    return "#!/bin/sh\nprintf '[%s]' \"$@\" >> '" + log + "'\nprintf '\\n' >> '" + log + "'\n";
  }
  void Write(const std::string& name, const std::string& body) {
    const std::string path = Bin(name);
    // The temporary stream closes at the end of this statement, so the script is fully written
    // before it is made executable; running a file still open for writing can fail.
    std::ofstream(path) << body;
    chmod(path.c_str(), 0755);
  }

  TempDir dir_;
  std::string old_path_;
};

// Both output streams of the fake systemctl as the worker reports them: joined, with the leading
// spaces and the last newline trimmed.
constexpr const char* kOutput = "done: restart -- nginx\nwarn: on stderr";

class ServicesHealTest : public ::testing::Test {
 protected:
  struct Action {
    std::string classification, source, action, reason, status, execution_log;
  };

  // Ends the worker while the whole fixture is still alive, since its threads use the database,
  // the clock, the notifier and the budget.
  void TearDown() override { worker_.reset(); }

  // Replaces the current worker with one wired to the fixture's fakes. The budget, clock and
  // database belong to the fixture and carry over from one worker to the next. The returned
  // reference is valid only until the next call.
  HealWorker& Worker(bool auto_approve) {
    HealWorkerOptions o;
    // Runs on the loop's thread as well as on the test's, hence the lock. The listing is counted
    // before a possible throw, so a failed pass counts too.
    o.list_services = [this] {
      std::lock_guard lock(mu_);
      ++listings_;
      if (!list_error_.empty()) throw std::runtime_error(list_error_);
      return services_;
    };
    o.auto_approve = auto_approve;
    o.context = lifecycle_.Context();
    o.db = &m_.db();
    o.notifier = &engine_;
    o.budget = &budget_;
    o.clock = &clock_;
    // This is real time and keeps polling quick; deadlines and the budget window follow the fake
    // clock, so tests can pass 31 minutes at once.
    o.approval_poll = 2ms;
    // The assignment below would build the new worker before destroying the old one; resetting
    // first means that two never run side by side.
    worker_.reset();
    worker_ = std::make_unique<HealWorker>(std::move(o));
    return *worker_;
  }

  void SetServices(ServiceStatusMap s) {
    std::lock_guard lock(mu_);
    services_ = std::move(s);
  }
  int Listings() {
    std::lock_guard lock(mu_);
    return listings_;
  }
  // The defaults describe a service that a pass picks for recovery, so a test spells out only what
  // should differ.
  static ServiceStatus Entry(std::string process, std::string status = "failed",
                             std::string manager = "systemd") {
    return ServiceStatus{std::move(status), "-", "-", std::move(manager), std::move(process)};
  }

  // Returns a copy taken under the lock, because a poller may still be adding notifications.
  std::vector<Notification> Notes() {
    std::lock_guard lock(notes_->mu);
    return notes_->items;
  }

  // Ordered by id, so the last element is the row queued most recently.
  std::vector<std::pair<int64_t, Action>> Actions() {
    std::vector<std::pair<int64_t, Action>> out;
    auto rows = m_.db().Query(
        "SELECT id, classification, source, action, reason, status, execution_log FROM "
        "pending_actions ORDER BY id");
    EXPECT_TRUE(rows.has_value());
    if (!rows) return out;
    for (const auto& r : *rows) {
      out.push_back(
          {r.Int(0), Action{r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Text(5), r.Text(6)}});
    }
    return out;
  }
  // A missing row and a failed query both give "<missing>", which equals no status a test waits
  // for.
  std::string Status(int64_t id) {
    auto r = m_.db().QueryRow("SELECT status FROM pending_actions WHERE id = ?", {id});
    return r && *r ? (*r)->Text(0) : "<missing>";
  }
  // Stands in for the administrator: the worker learns of a decision only by polling this row, so
  // changing its status is all that is needed.
  void Decide(int64_t id, std::string_view status) {
    ASSERT_TRUE(m_.db().Exec(
        "UPDATE pending_actions SET status = ?, resolved_by = 'admin' WHERE id = ?", {status, id}));
  }
  // QueueOne runs a gated pass over one failed service and returns the new row's id.
  int64_t QueueOne() {
    SetServices({{"Nginx Web", Entry("nginx")}});
    const size_t before = Actions().size();
    // The pass returns once the row is queued and its poller goes on in the background, so the
    // worker must be kept until the test has its outcome.
    Worker(false).performHealCheck();
    auto actions = Actions();
    // ASSERT macros need a function that returns void, so this is an EXPECT, and the return below
    // guards against an empty list.
    EXPECT_EQ(actions.size(), before + 1);
    return actions.empty() ? 0 : actions.back().first;
  }

  struct NoteLog {
    std::mutex mu;
    std::vector<Notification> items;
  };
  static NotificationEngineOptions EngineOptions(std::shared_ptr<NoteLog> log, db::Database* db) {
    NotificationEngineOptions o;
    o.db = db;
    // The function holds its own share of the log, so a notification sent late still has somewhere
    // to go, whatever the state of the fixture.
    o.dispatch = [log](Notification note) {
      std::lock_guard lock(log->mu);
      log->items.push_back(std::move(note));
    };
    o.metrics = [] { return models::SystemMetrics{}; };
    return o;
  }

  // Members are destroyed in reverse order, so the log capture outlives the others and what they
  // log while stopping is still caught.
  LogCapture logs_;
  MigratedDB m_;
  FakeTools tools_;
  base::FakeClock clock_;
  // Keeps using the clock declared just above it, which therefore has to be built first and
  // destroyed last.
  restartBudget budget_{clock_};
  Lifecycle lifecycle_;
  std::shared_ptr<NoteLog> notes_ = std::make_shared<NoteLog>();
  // Built from the log and the database above it; moving it before them would pass members that
  // are not yet constructed.
  NotificationEngine engine_{EngineOptions(notes_, &m_.db())};
  std::mutex mu_;
  ServiceStatusMap services_;
  int listings_ = 0;
  std::string list_error_;
  std::unique_ptr<HealWorker> worker_;  // last: stopped before everything it uses
};

TEST_F(ServicesHealTest, BudgetAllowsTenPerProcessAndHour) {
  // A local budget, so the count begins at zero and the fixture's own is left unused.
  restartBudget b(clock_);
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(b.canRestart("nginx")) << i;
    b.record("nginx");
  }
  EXPECT_FALSE(b.canRestart("nginx"));
  EXPECT_TRUE(b.canRestart("apache2"));
  // At exactly one hour the ten attempts still count; the extra second below is what opens a new
  // window.
  clock_.Advance(1h);  // the window ends after one hour, not at it
  EXPECT_FALSE(b.canRestart("nginx"));
  clock_.Advance(1s);
  EXPECT_TRUE(b.canRestart("nginx"));
}

TEST_F(ServicesHealTest, GatedPassQueuesTheExactRow) {
  // No decision follows, so the row stays pending and the test sees only what the pass itself
  // wrote.
  const int64_t id = QueueOne();
  auto actions = Actions();
  ASSERT_EQ(actions.size(), 1u);
  const Action& a = actions[0].second;
  EXPECT_EQ(a.classification, "warn");
  EXPECT_EQ(a.source, "qv-heal");
  // The text names the process and the manager, while the reason below uses the display name
  // "Nginx Web"; the two must not be mixed up.
  EXPECT_EQ(a.action, "restart:nginx:systemd");
  EXPECT_EQ(a.reason, "Service Nginx Web detected in 'failed' state by qv-heal");
  EXPECT_EQ(a.status, "pending");

  auto detected = logs_.WithMsg("detected ailing service");
  ASSERT_EQ(detected.size(), 1u);
  EXPECT_EQ(detected[0]["service"], "Nginx Web");
  EXPECT_EQ(detected[0]["process"], "nginx");
  EXPECT_EQ(detected[0]["manager"], "systemd");
  auto queued = logs_.WithMsg("recovery queued for approval");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["action_id"], id);
  EXPECT_EQ(queued[0]["service"], "Nginx Web");
  EXPECT_TRUE(tools_.Calls("systemctl").empty());
  EXPECT_TRUE(Notes().empty());
}

TEST_F(ServicesHealTest, ApprovedRestartRunsAndRecordsItsOutcome) {
  struct Row {
    const char* name;
    int exit_code;
    const char* want_status;
    std::string want_log;
    const char* want_level;
    const char* want_title;
    const char* want_message;
  };
  // One approved action that succeeds and one whose restart exits with 3. The failed row's log
  // puts the error before the output, and its notification gives the error but not the output.
  const Row rows[] = {
      {"success", 0, "executed", kOutput, "success", "qv-heal Auto-Recovery",
       "Recovered Nginx Web (nginx) via systemd."},
      {"failure", 3, "failed", std::string("error: exit status 3\noutput: ") + kOutput, "critical",
       "qv-heal Recovery Failed", "Failed to recover Nginx Web via systemd: exit status 3"},
  };
  // The argv log grows over both rows, so the expected number of calls is counted up rather than
  // reset.
  size_t calls = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    tools_.SetExit("systemctl", r.exit_code);
    const size_t notes_before = Notes().size();
    const int64_t id = QueueOne();
    Decide(id, "approved");
    ASSERT_TRUE(WaitFor([&] { return Status(id) == r.want_status; })) << Status(id);
    // The status alone does not show that the notification is out; ending the worker first makes
    // the counts below final.
    worker_.reset();  // the poller has finished

    auto actions = Actions();
    EXPECT_EQ(actions.back().second.execution_log, r.want_log);
    auto systemctl = tools_.Calls("systemctl");
    ASSERT_EQ(systemctl.size(), ++calls);
    EXPECT_EQ(systemctl.back(), "[restart][--][nginx]");
    EXPECT_TRUE(tools_.Calls("sudo").empty());  // recovery runs systemctl without sudo
    auto notes = Notes();
    ASSERT_EQ(notes.size(), notes_before + 1);
    EXPECT_EQ(notes.back().Level, r.want_level);
    EXPECT_EQ(notes.back().Title, r.want_title);
    EXPECT_EQ(notes.back().Message, r.want_message);
    // The notification reaches the dispatcher with an id already assigned.
    EXPECT_GT(notes.back().ID, 0);
  }
  // Both rows were approved, so this line appears twice, while only the second row logs a failure.
  auto approved = logs_.WithMsg("action approved, executing recovery");
  EXPECT_EQ(approved.size(), 2u);
  auto failed = logs_.WithMsg("recovery failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["service"], "Nginx Web");
  EXPECT_EQ(failed[0]["manager"], "systemd");
  EXPECT_EQ(failed[0]["error"], "exit status 3");
  EXPECT_EQ(failed[0]["output"], kOutput);
}

TEST_F(ServicesHealTest, RejectionEndsThePollerWithoutARestart) {
  const int64_t id = QueueOne();
  Decide(id, "rejected");
  // The status already says "rejected" from the line above, so only the log line shows that the
  // poller has seen it.
  ASSERT_TRUE(WaitFor(
      [&] { return logs_.WithMsg("action rejected by admin, skipping recovery").size() == 1; }));
  auto line = logs_.WithMsg("action rejected by admin, skipping recovery")[0];
  EXPECT_EQ(line["action_id"], id);
  EXPECT_EQ(line["service"], "Nginx Web");
  worker_.reset();
  EXPECT_TRUE(tools_.Calls("systemctl").empty());
  EXPECT_TRUE(Notes().empty());
  EXPECT_EQ(Status(id), "rejected");
}

TEST_F(ServicesHealTest, ApprovalCountsOnlyWithinThirtyMinutes) {
  struct Row {
    const char* name;
    std::chrono::minutes approved_after;
    bool executes;
  };
  // The deadline is counted from the moment each action is queued, so the 25 minutes of the first
  // row do not shorten the time of the second. The values lie on either side of the limit of 30.
  const Row rows[] = {{"after 25 minutes", 25min, true}, {"after 31 minutes", 31min, false}};
  size_t expired = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const size_t calls = tools_.Calls("systemctl").size();
    const int64_t id = QueueOne();
    // Time moves before the approval is written, so in the second row the poller finds the
    // deadline past whether or not it has read the approval yet.
    clock_.Advance(r.approved_after);
    Decide(id, "approved");
    if (r.executes) {
      ASSERT_TRUE(WaitFor([&] { return Status(id) == "executed"; }));
      EXPECT_EQ(tools_.Calls("systemctl").size(), calls + 1);
    } else {
      // Expired lines add up over the rows, so the test waits for one more than before.
      ASSERT_TRUE(WaitFor(
          [&] { return logs_.WithMsg("action expired without approval").size() == expired + 1; }));
      ++expired;
      EXPECT_EQ(logs_.WithMsg("action expired without approval").back()["action_id"], id);
      worker_.reset();
      EXPECT_EQ(tools_.Calls("systemctl").size(), calls);
      EXPECT_EQ(Status(id), "approved");  // left as it was; nothing carries it out
    }
  }
}

TEST_F(ServicesHealTest, FailedQueueWriteStillGates) {
  // With the table gone, both the insert and the later status reads fail. A failure to queue must
  // not turn into a restart without approval.
  ASSERT_TRUE(m_.db().Exec("DROP TABLE pending_actions"));
  SetServices({{"Nginx Web", Entry("nginx")}});
  Worker(false).performHealCheck();
  auto queued = logs_.WithMsg("recovery queued for approval");
  ASSERT_EQ(queued.size(), 1u);
  // No row was written, so there is no id, and the log carries 0 in its place.
  EXPECT_EQ(queued[0]["action_id"], 0);
  // The poller finds no row and ends at the deadline; nothing is restarted.
  clock_.Advance(31min);
  ASSERT_TRUE(
      WaitFor([&] { return logs_.WithMsg("action expired without approval").size() == 1; }));
  EXPECT_TRUE(tools_.Calls("systemctl").empty());
}

TEST_F(ServicesHealTest, AutoApproveRestartsInThePass) {
  SetServices({{"Nginx Web", Entry("nginx")}});
  Worker(true).performHealCheck();
  // Synchronous: the restart and its announcement are done when the pass returns.
  EXPECT_EQ(tools_.Calls("systemctl"), (std::vector<std::string>{"[restart][--][nginx]"}));
  // Automatic approval bypasses the queue altogether; it does not leave a row that is already
  // approved.
  EXPECT_TRUE(Actions().empty());
  ASSERT_EQ(Notes().size(), 1u);
  EXPECT_EQ(Notes()[0].Title, "qv-heal Auto-Recovery");
  auto ok = logs_.WithMsg("service recovered successfully");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0]["service"], "Nginx Web");
  EXPECT_EQ(ok[0]["process"], "nginx");
  EXPECT_EQ(ok[0]["manager"], "systemd");
}

TEST_F(ServicesHealTest, OnlyFailedStatesWithManagerAndProcessAreRestarted) {
  // The status must match exactly: "Failed" and "failed " are passed over, and so is "stopped",
  // which may be deliberate. The last two entries have a matching status but lack the manager or
  // the process a restart needs.
  SetServices({
      {"a", Entry("p-error", "error")},
      {"b", Entry("p-failed", "failed")},
      {"c", Entry("p-crashed", "crashed")},
      {"d", Entry("p-errored", "errored")},
      {"e", Entry("p-stopped", "stopped")},
      {"f", Entry("p-running", "running")},
      {"g", Entry("p-Failed", "Failed")},
      {"h", Entry("p-space", "failed ")},
      {"i", Entry("p-nomanager", "failed", "")},
      {"j", Entry("", "failed")},
  });
  Worker(true).performHealCheck();
  auto calls = tools_.Calls("systemctl");
  // Sorting frees the check from the order in which the pass goes through the services.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls,
            (std::vector<std::string>{"[restart][--][p-crashed]", "[restart][--][p-error]",
                                      "[restart][--][p-errored]", "[restart][--][p-failed]"}));
}

TEST_F(ServicesHealTest, EleventhAttemptInAnHourHitsTheBudget) {
  // Every restart fails, so the service stays in the list and the ten attempts show that failures
  // use up the budget too.
  tools_.SetExit("systemctl", 1);
  SetServices({{"Nginx Web", Entry("nginx")}});
  HealWorker& w = Worker(true);
  for (int i = 0; i < 10; ++i) w.performHealCheck();
  ASSERT_EQ(tools_.Calls("systemctl").size(), 10u);
  ASSERT_EQ(Notes().size(), 10u);
  EXPECT_EQ(Notes().back().Title, "qv-heal Recovery Failed");
  EXPECT_EQ(Notes().back().Message, "Failed to recover Nginx Web via systemd: exit status 1");

  // Two passes over the limit: each skips the restart but still notifies and logs, so the total
  // goes from 10 to 12 notifications.
  w.performHealCheck();
  w.performHealCheck();
  EXPECT_EQ(tools_.Calls("systemctl").size(), 10u);
  auto notes = Notes();
  ASSERT_EQ(notes.size(), 12u);
  for (size_t i = 10; i < 12; ++i) {
    EXPECT_EQ(notes[i].Level, "critical");
    EXPECT_EQ(notes[i].Title, "qv-heal Restart Budget Exhausted");
    EXPECT_EQ(notes[i].Message,
              "Nginx Web has exceeded the maximum restart attempts. Manual intervention required.");
  }
  auto warn = logs_.WithMsg("restart budget exhausted — skipping");
  ASSERT_EQ(warn.size(), 2u);
  EXPECT_EQ(warn[0]["service"], "Nginx Web");
  EXPECT_EQ(warn[0]["max_per_hour"], 10);

  clock_.Advance(1h + 1s);  // the window rolls over at the next check
  w.performHealCheck();
  EXPECT_EQ(tools_.Calls("systemctl").size(), 11u);
}

TEST_F(ServicesHealTest, BudgetIsSharedByOneProcessName) {
  // Two services share one process name, so each pass uses two of its attempts: after five passes
  // "shared" is at 10 and "other" at 5, together 15 calls.
  SetServices({{"A", Entry("shared")}, {"B", Entry("shared")}, {"C", Entry("other")}});
  HealWorker& w = Worker(true);
  for (int i = 0; i < 5; ++i) w.performHealCheck();
  ASSERT_EQ(tools_.Calls("systemctl").size(), 15u);
  // In the sixth pass A and B are both refused, which gives the two warnings, and only C is
  // restarted, as the sixteenth call.
  w.performHealCheck();
  auto calls = tools_.Calls("systemctl");
  ASSERT_EQ(calls.size(), 16u);
  EXPECT_EQ(calls.back(), "[restart][--][other]");
  EXPECT_EQ(logs_.WithMsg("restart budget exhausted — skipping").size(), 2u);
}

TEST_F(ServicesHealTest, RecoveryCommandByManager) {
  // The host paths are shared by the whole process, so they are saved here and put back after the
  // loop.
  const ServiceHostPaths saved = GetServiceHostPaths();
  // A real pm2 on PATH would be found in the "missing" row and would then actually be run.
  if (!base::LookPath("pm2", config::ToolSearchPath()).empty())
    GTEST_SKIP() << "a real pm2 is on PATH";
  struct Row {
    const char* name;
    const char* manager;
    bool pm2_present;
    const char* want_tool;
    const char* want_argv;
    const char* want_warning;  // "" for none
  };
  // pm2 gets the process name without the "--" that systemctl gets. A missing pm2 and an unknown
  // manager both fall back to systemctl, each with its own warning.
  const Row rows[] = {
      {"systemd", "systemd", true, "systemctl", "[restart][--][nginx]", ""},
      {"pm2 found", "pm2", true, "pm2", "[restart][nginx]", ""},
      {"pm2 missing", "pm2", false, "systemctl", "[restart][--][nginx]",
       "pm2 binary not found, falling back to systemd"},
      {"unknown manager", "docker", true, "systemctl", "[restart][--][nginx]",
       "unknown manager, falling back to systemd"},
  };
  tools_.Add("pm2");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ServiceHostPaths paths = saved;
    // The fake pm2 is found through the candidates; when it is to be missing, neither the
    // candidates nor PATH hold one.
    paths.pm2_candidates = {r.pm2_present ? tools_.Bin("pm2") : tools_.Bin("no-such-pm2")};
    SetServiceHostPaths(paths);
    // Clearing the candidates is not enough, since the fake directory is itself on PATH; the file
    // is renamed for this one call and then renamed back for the next row.
    if (!r.pm2_present) std::filesystem::rename(tools_.Bin("pm2"), tools_.Bin("pm2.off"));
    // The success line is counted from zero in each row, so lines from earlier rows have to go.
    logs_.Clear();
    const size_t before = tools_.Calls(r.want_tool).size();
    // Called directly, without a worker, a queue or the budget; the action id 0 stands for "no
    // queued row".
    executeRecovery("Nginx Web", "nginx", r.manager, 0, HealSinks{&m_.db(), &engine_});
    if (!r.pm2_present) std::filesystem::rename(tools_.Bin("pm2.off"), tools_.Bin("pm2"));
    auto calls = tools_.Calls(r.want_tool);
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back(), r.want_argv);
    if (*r.want_warning) {
      auto warn = logs_.WithMsg(r.want_warning);
      ASSERT_EQ(warn.size(), 1u);
      EXPECT_EQ(warn[0]["service"], "Nginx Web");
    }
    EXPECT_EQ(logs_.WithMsg("service recovered successfully").size(), 1u);
  }
  SetServiceHostPaths(saved);
  // The message names the manager that was asked for, "docker", although systemctl did the
  // restart.
  EXPECT_EQ(Notes().back().Message, "Recovered Nginx Web (nginx) via docker.");
}

TEST_F(ServicesHealTest, PassFailureIsCaughtAndLogged) {
  {
    // The lock ends with this block because the pass below calls the listing on this same thread,
    // and locking a std::mutex twice from one thread is undefined and usually hangs.
    std::lock_guard lock(mu_);
    list_error_ = "catalogue exploded";
  }
  // The exception must stay inside the pass: if it escaped, it would end this test, and in the
  // loop it would end the thread and with it the process.
  Worker(true).performHealCheck();
  auto panic = logs_.WithMsg("PANIC recovered in heal check cycle");
  ASSERT_EQ(panic.size(), 1u);
  EXPECT_EQ(panic[0]["panic"], "catalogue exploded");
}

TEST_F(ServicesHealTest, LoopStartsOnceAndStopsOnTheLifecycle) {
  HealWorker& w = Worker(false);
  w.StartHealWorker(2ms);
  w.StartHealWorker(2ms);  // already active: does nothing
  EXPECT_TRUE(w.HealWorkerActive());
  // No services are set, so the passes have nothing to recover; three listings show that the loop
  // repeats.
  ASSERT_TRUE(WaitFor([&] { return Listings() >= 3; }));
  lifecycle_.StopAll();
  ASSERT_TRUE(WaitFor([&] { return !w.HealWorkerActive(); }));
  auto init = logs_.WithMsg("recovery orchestrator initialized");
  // One line for two starts shows that the second call found the loop active and did not start
  // another.
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0]["mode"], "GATED (approval required)");
  EXPECT_EQ(init[0]["budget"], 10);
  EXPECT_EQ(init[0]["timeout"], "30s");
  EXPECT_EQ(logs_.WithMsg("shutdown signal received, stopping heal worker").size(), 1u);

  // After the stop a new start sees the signal at once and ends.
  w.StartHealWorker(2ms);
  // Waits for the log line and the inactive flag together, since the one may change shortly before
  // the other.
  ASSERT_TRUE(WaitFor([&] {
    return logs_.WithMsg("shutdown signal received, stopping heal worker").size() == 2 &&
           !w.HealWorkerActive();
  }));
}

TEST_F(ServicesHealTest, AutoApproveModeIsAnnouncedAtStart) {
  // Stopping before the worker is built means that the loop finds the signal already set when it
  // starts.
  lifecycle_.StopAll();
  HealWorker& w = Worker(true);
  // With a period of one hour the wait below can end in time only if the signal cuts the loop's
  // sleep short.
  w.StartHealWorker(1h);
  ASSERT_TRUE(WaitFor([&] { return !w.HealWorkerActive(); }));
  auto init = logs_.WithMsg("recovery orchestrator initialized");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0]["mode"], "AUTO-APPROVE (immediate execution)");
  EXPECT_EQ(Listings(), 0);  // the first pass would come one period after the start
}

}  // namespace
}  // namespace qv::services
