// The log store on Append-filled fixtures: query limits, offsets, exact and keyword conditions,
// inclusive time bounds, the source keys, the cap of stored lines, subscriber queues (never
// waited on, closed once), the journal record mapping, the stream filter's decoding, and the
// journal follower over a fake journalctl (lines in order, restart after an exit, stop).
#include "services/log_store.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../scoped_env.h"
#include "../test_support.h"
#include "../wait_for.h"

namespace qv::services {
namespace {

using namespace std::chrono_literals;
using qv::testing::WaitFor;

// The store tests fill a LogAggregator through Append and compare what Query, GetSources or a
// subscriber's queue hands back, often reduced to message texts. Times are small second counts
// from the epoch, which keeps order and bounds easy to read. Table tests run LogFilter::FromJSON
// and JournalRecordToEntry on literal text. The follower tests write a shell script as journalctl,
// start it through StartJournal with a stop token, and wait on a queue or on captured logs,
// because its records arrive in the background.
base::TimePoint At(int64_t secs) { return base::TimePoint(std::chrono::seconds(secs)); }

// The host name is fixed, since the queries tested here do not select on it. Values are given by
// position, so they must follow the member order of LogEntry.
LogEntry Line(int64_t secs, std::string source, std::string unit, std::string priority,
              std::string message) {
  return LogEntry{At(secs),           std::move(source),
                  std::move(unit),    std::move(priority),
                  std::move(message), "host1"};
}

// Keeps the order of the entries, so one comparison checks both which lines matched and how they
// were sorted.
std::vector<std::string> Messages(const std::vector<LogEntry>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.Message);
  return out;
}

// A store of 700 numbered lines "m0".."m699" from source "bulk", one second apart.
class BulkStore : public ::testing::Test {
 protected:
  // Runs anew for each test. 700 lines exceed the largest accepted limit, so a result of 500 comes
  // from the limit and not from a store that ran out.
  BulkStore() {
    for (int i = 0; i < 700; ++i)
      store_.Append(Line(1000 + i, "bulk", "", "6", "m" + std::to_string(i)));
  }
  LogAggregator store_;
};

TEST_F(BulkStore, LimitOutsideOneTo500MeansOneHundred) {
  for (auto [limit, want] : std::vector<std::pair<int64_t, size_t>>{
           {500, 500}, {501, 100}, {0, 100}, {-1, 100}, {1, 1}, {250, 250}}) {
    SCOPED_TRACE(limit);
    auto got = store_.Query({.Limit = limit});
    // This must be an ASSERT, because front() below needs at least one line. Note that 501 yields
    // 100: a limit that is too large falls back to the default and is not clamped to 500.
    ASSERT_EQ(got.size(), want);
    EXPECT_EQ(got.front().Message, "m699");  // newest first
  }
}

TEST_F(BulkStore, OffsetSkipsNewestMatches) {
  // Offset 3 skips m699, m698 and m697, so the two lines that follow are m696 and m695.
  EXPECT_EQ(Messages(store_.Query({.Limit = 2, .Offset = 3})),
            (std::vector<std::string>{"m696", "m695"}));
  // An offset equal to the number of matches is already past the last one.
  EXPECT_TRUE(store_.Query({.Offset = 700}).empty());
  EXPECT_TRUE(store_.Query({.Offset = 5000}).empty());
  // A negative offset acts like 0.
  EXPECT_EQ(store_.Query({.Limit = 1, .Offset = -4}).front().Message, "m699");
}

TEST(LogStoreQueryTest, ConditionsTable) {
  LogAggregator store;
  store.Append(Line(100, "sshd", "ssh.service", "6", "Accepted publickey"));
  store.Append(Line(200, "kernel", "", "4", "USB disconnect"));
  store.Append(Line(300, "sshd", "ssh.service", "3", "error: connection reset"));
  // This source differs from "sshd" only in its capital, and its message shares a word with the
  // first line in another case, so exact and caseless matching give different results.
  store.Append(Line(400, "Sshd", "", "6", "accepted password"));

  struct Case {
    const char* name;
    LogFilter filter;
    std::vector<std::string> want;  // newest first
  };
  // Conditions are joined with "and": the keyword "accepted" alone matches the lines at 100 and
  // 400, and adding the source "sshd" drops the one at 400.
  const std::vector<Case> cases = {
      {"no condition",
       {},
       {"accepted password", "error: connection reset", "USB disconnect", "Accepted publickey"}},
      {"keyword ignores case",
       {.Keyword = "ACCEPTED"},
       {"accepted password", "Accepted publickey"}},
      {"source exact, case kept",
       {.Source = "sshd"},
       {"error: connection reset", "Accepted publickey"}},
      {"unit exact", {.Unit = "ssh.service"}, {"error: connection reset", "Accepted publickey"}},
      {"unit case differs", {.Unit = "SSH.service"}, {}},
      {"priority exact", {.Priority = "6"}, {"accepted password", "Accepted publickey"}},
      {"since inclusive", {.Since = At(300)}, {"accepted password", "error: connection reset"}},
      {"until inclusive", {.Until = At(200)}, {"USB disconnect", "Accepted publickey"}},
      {"both bounds on one line", {.Since = At(200), .Until = At(200)}, {"USB disconnect"}},
      {"conditions combine", {.Source = "sshd", .Keyword = "accepted"}, {"Accepted publickey"}},
      {"no match", {.Keyword = "nothing like this"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Messages(store.Query(c.filter)), c.want);
  }
}

TEST(LogStoreQueryTest, EmptyStoreAnswersEmptyLists) {
  LogAggregator store;
  EXPECT_TRUE(store.Query({}).empty());
  EXPECT_TRUE(store.Query({.Source = "x", .Limit = 500}).empty());
  EXPECT_TRUE(store.GetSources().empty());
}

TEST(LogStoreSourcesTest, KeysInOrderOfFirstAppearance) {
  LogAggregator store;
  store.Append(Line(1, "kernel", "", "6", "a"));
  store.Append(Line(2, "sshd", "ssh.service", "6", "b"));
  store.Append(Line(3, "", "cron.service", "6", "c"));
  store.Append(Line(4, "kernel", "", "6", "d"));
  store.Append(Line(5, "sshd", "", "6", "e"));
  // A key is the source, then a colon and the unit if there is one. So "sshd" appears both with
  // and without its unit, an empty source leaves a leading colon, and the second kernel line adds
  // nothing.
  EXPECT_EQ(store.GetSources(),
            (std::vector<std::string>{"kernel", "sshd:ssh.service", ":cron.service", "sshd"}));
}

TEST(LogStoreCapTest, OldestLinesGoBeyondTheCap) {
  LogAggregator store(5);
  for (int i = 0; i < 8; ++i)
    store.Append(Line(i, "s" + std::to_string(i), "", "6", std::to_string(i)));
  EXPECT_EQ(store.Size(), 5u);
  EXPECT_EQ(Messages(store.Query({})), (std::vector<std::string>{"7", "6", "5", "4", "3"}));
  // Sources whose last stored line was dropped leave the list too, so "s0" to "s2" are gone.
  EXPECT_EQ(store.GetSources(), (std::vector<std::string>{"s3", "s4", "s5", "s6", "s7"}));

  // Without an argument the cap is kLogStoreMaxSize; the three extra lines push out the three
  // oldest.
  LogAggregator full;
  for (size_t i = 0; i < kLogStoreMaxSize + 3; ++i) full.Append(Line(0, "s", "", "6", "x"));
  EXPECT_EQ(full.Size(), kLogStoreMaxSize);
}

TEST(LogStoreSubscribeTest, QueuesGetNewLinesAndNeverHoldUpAppend) {
  LogAggregator store;
  // Stored before anyone subscribes, this line must not reach a queue: the first pop below expects
  // "0".
  store.Append(Line(1, "old", "", "6", "before"));
  LogQueue q = store.Subscribe();
  LogQueue other = store.Subscribe();
  EXPECT_EQ(store.ListenerCount(), 2u);
  // Nobody reads `other`: past its room, lines are dropped for it alone.
  for (size_t i = 0; i < kLogQueueCapacity + 10; ++i) {
    store.Append(Line(2, "new", "", "6", std::to_string(i)));
    // Reading stops after kLogQueueCapacity lines, so the last 10 pile up in `q`, which has room
    // for them.
    if (i < kLogQueueCapacity) {
      ASSERT_EQ(q->TryPop()->Message, std::to_string(i));
    }
  }
  EXPECT_EQ(other->Size(), kLogQueueCapacity);
  EXPECT_EQ(q->Size(), 10u);
  // The store holds all of them, including those dropped for `other`: the capacity, 10 more and
  // the one from before.
  EXPECT_EQ(store.Size(), kLogQueueCapacity + 11);
}

TEST(LogStoreSubscribeTest, UnsubscribeClosesOnceAndKeepsTheOthers) {
  LogAggregator store;
  LogQueue a = store.Subscribe(), b = store.Subscribe(), c = store.Subscribe();
  int wakes = 0;
  b->SetWaker([&] { ++wakes; });
  store.Unsubscribe(b);
  EXPECT_TRUE(b->Closed());
  // Closing runs the waker, so a reader that sleeps until woken learns that no more lines will
  // come.
  EXPECT_EQ(wakes, 1);
  store.Unsubscribe(b);  // not registered any more: left alone
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(store.ListenerCount(), 2u);
  // On a closed, empty queue Receive returns at once with nothing instead of blocking.
  EXPECT_EQ(b->Receive(), std::nullopt);
  store.Append(Line(1, "s", "", "6", "after"));
  EXPECT_EQ(a->TryPop()->Message, "after");
  EXPECT_EQ(c->TryPop()->Message, "after");
  EXPECT_EQ(b->Size(), 0u);
}

TEST(LogStoreSubscribeTest, WakerFiresOncePerDrain) {
  LogSubscription q(4);
  int wakes = 0;
  q.SetWaker([&] { ++wakes; });
  EXPECT_TRUE(q.TryPush(Line(1, "s", "", "6", "1")));
  EXPECT_TRUE(q.TryPush(Line(1, "s", "", "6", "2")));
  EXPECT_EQ(wakes, 1);  // the reader has not drained yet
  EXPECT_TRUE(q.TryPop());
  EXPECT_TRUE(q.TryPop());
  EXPECT_FALSE(q.TryPop());  // empty: armed again
  EXPECT_TRUE(q.TryPush(Line(1, "s", "", "6", "3")));
  EXPECT_EQ(wakes, 2);
  q.Close();
  // The queue holds one line out of four, so this refusal comes from the close and not from a lack
  // of room.
  EXPECT_FALSE(q.TryPush(Line(1, "s", "", "6", "4")));
}

TEST(LogEntryJSONTest, KeysInOrderAndNanosecondTime) {
  qv::testing::ScopedEnv tz("TZ", "UTC");
  // The C library keeps its own copy of the zone and may not reread TZ by itself, so it has to be
  // told after the variable changes.
  tzset();
  LogEntry e = Line(0, "s", "u", "6", "m");
  e.Timestamp =
      base::TimePoint(std::chrono::seconds(1797670500) + std::chrono::nanoseconds(123456789));
  // Compared as text, so the key order and all nine digits of the fraction count.
  EXPECT_EQ(e.ToJSON().dump(),
            R"({"timestamp":"2026-12-19T08:55:00.123456789Z","source":"s","unit":"u",)"
            R"("priority":"6","message":"m","hostname":"host1"})");
}

TEST(LogFilterJSONTest, DecodesAsFarAsItCan) {
  struct Case {
    const char* name;
    const char* json;
    LogFilter want;
  };
  // A value of the wrong type costs only its own member, whereas a bad time ends the decoding: in
  // that case "source" is kept because it came before "since", and "unit" after it is lost.
  const std::vector<Case> cases = {
      {"all members",
       R"({"source":"a","unit":"b","priority":"3","keyword":"k","limit":5,"offset":2,)"
       R"("since":"1970-01-01T00:00:10Z","until":"1970-01-01T00:00:20Z"})",
       {.Source = "a",
        .Unit = "b",
        .Priority = "3",
        .Keyword = "k",
        .Since = At(10),
        .Until = At(20),
        .Limit = 5,
        .Offset = 2}},
      {"names without case", R"({"SOURCE":"a","Unit":"b"})", {.Source = "a", .Unit = "b"}},
      {"wrong type skipped", R"({"source":5,"unit":"b","limit":"x"})", {.Unit = "b"}},
      {"bad time stops", R"({"source":"a","since":"yesterday","unit":"b"})", {.Source = "a"}},
      {"null left alone", R"({"source":null,"since":null,"unit":"b"})", {.Unit = "b"}},
      {"not an object", R"(["source"])", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsing must keep the order of the text. A plain nlohmann::json sorts its keys, which would
    // put "since" before "source" and change the result of the bad time case.
    LogFilter got = LogFilter::FromJSON(nlohmann::ordered_json::parse(c.json));
    EXPECT_EQ(got.Source, c.want.Source);
    EXPECT_EQ(got.Unit, c.want.Unit);
    EXPECT_EQ(got.Priority, c.want.Priority);
    EXPECT_EQ(got.Keyword, c.want.Keyword);
    EXPECT_EQ(got.Since, c.want.Since);
    EXPECT_EQ(got.Until, c.want.Until);
    EXPECT_EQ(got.Limit, c.want.Limit);
    EXPECT_EQ(got.Offset, c.want.Offset);
  }
}

TEST(JournalRecordTest, RecordsTable) {
  // Passed as the fallback time: a record whose timestamp is missing or unreadable gets this
  // value.
  const base::TimePoint now = At(77);
  struct Case {
    const char* name;
    std::string line;
    std::optional<LogEntry> want;
  };
  // The journal's timestamp counts microseconds, so "1000000" becomes At(1). In the byte array,
  // 104 and 105 are "hi", 255 is not valid UTF-8 and becomes U+FFFD, and 10 stays a newline. In
  // the raw text, C3 announces a second byte that 28 cannot be, so only C3 is replaced and "("
  // survives.
  const std::vector<Case> cases = {
      {"text record",
       R"({"MESSAGE":"hello","SYSLOG_IDENTIFIER":"sshd","_SYSTEMD_UNIT":"ssh.service",)"
       R"("PRIORITY":"6","_HOSTNAME":"h","__REALTIME_TIMESTAMP":"1000000"})",
       LogEntry{At(1), "sshd", "ssh.service", "6", "hello", "h"}},
      {"unit as source", R"({"MESSAGE":"x","_SYSTEMD_UNIT":"cron.service"})",
       LogEntry{now, "cron.service", "cron.service", "", "x", ""}},
      {"binary message", R"({"MESSAGE":[104,105,255,10]})",
       LogEntry{now, "", "", "", "hi\xEF\xBF\xBD\n", ""}},
      {"raw bytes that are not UTF-8", "{\"MESSAGE\":\"a\xC3\x28\"}",
       LogEntry{now, "", "", "", "a\xEF\xBF\xBD(", ""}},
      {"other JSON message", R"({"MESSAGE":{"k":1}})", LogEntry{now, "", "", "", R"({"k":1})", ""}},
      {"bad timestamp", R"({"MESSAGE":"x","__REALTIME_TIMESTAMP":"soon"})",
       LogEntry{now, "", "", "", "x", ""}},
      {"not JSON", "-- No entries --", std::nullopt},
      {"not an object", "[1,2]", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JournalRecordToEntry(c.line, now), c.want);
  }
}

// A fake journalctl script in a temporary directory.
class FakeJournal : public ::testing::Test {
 protected:
  // The process id and test name keep tests that run at the same time apart; the directory is
  // emptied first in case an earlier process left one of the same name.
  FakeJournal() {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("qv-journal-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  // Runs after the locals of the test body are gone, so the store has already joined its follower
  // and no script is started from a deleted directory.
  ~FakeJournal() override { std::filesystem::remove_all(dir_); }

  std::string Tool(const std::string& body) {
    const auto path = dir_ / "journalctl";
    // The stream is a temporary that closes at the end of this statement. That matters, because
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }

  std::filesystem::path dir_;
};

TEST_F(FakeJournal, LinesArriveInOrderAndAnExitIsFollowedByARestart) {
  qv::testing::LogCapture logs;
  // Each run prints its run number and the arguments, then exits.
  const std::string tool = Tool(
      "here=$(dirname \"$0\"); n=$(cat \"$here/runs\" 2>/dev/null || echo 0); n=$((n+1)); "
      "echo $n > \"$here/runs\"; "
      "echo '{\"MESSAGE\":\"run '$n' args '\"$*\"'\",\"SYSLOG_IDENTIFIER\":\"fake\"}'; "
      "echo '{\"MESSAGE\":[1,2,255]}'; echo 'not json'; "
      "echo '{\"MESSAGE\":\"after binary\",\"SYSLOG_IDENTIFIER\":\"fake\"}'");
  LogAggregator store;
  std::stop_source lifecycle;
  // Subscribing before the follower starts ensures that the first run's lines are not missed.
  LogQueue q = store.Subscribe();
  store.StartJournal({tool, 1ms}, lifecycle.get_token());
  std::vector<std::string> got;
  // Six messages are two full runs: each prints four lines, and "not json" gives no entry.
  while (got.size() < 6) {
    auto e = q->Receive();
    ASSERT_TRUE(e);
    got.push_back(e->Message);
  }
  EXPECT_EQ(got[0], "run 1 args -f -o json -n 1000");
  // Bytes 1 and 2 are valid control characters and pass unchanged; only 255 is replaced.
  EXPECT_EQ(got[1], "\x01\x02\xEF\xBF\xBD");
  EXPECT_EQ(got[2], "after binary");
  EXPECT_EQ(got[3], "run 2 args -f -o json -n 1000");
  EXPECT_TRUE(WaitFor([&] { return !logs.WithMsg("journalctl exited, restarting").empty(); }));
  lifecycle.request_stop();
}

TEST_F(FakeJournal, RunsWithoutRecordsBackOffAndARecordResetsTheDelay) {
  qv::testing::LogCapture logs;
  // Runs 1 to 8 print nothing; run 9 prints a record; later runs print nothing again.
  const std::string tool = Tool(
      "here=$(dirname \"$0\"); n=$(cat \"$here/runs\" 2>/dev/null || echo 0); n=$((n+1)); "
      "echo $n > \"$here/runs\"; [ $n -eq 9 ] && echo '{\"MESSAGE\":\"nine\"}'; exit 1");
  LogAggregator store;
  std::stop_source lifecycle;
  store.StartJournal({tool, 1ms}, lifecycle.get_token());
  ASSERT_TRUE(WaitFor([&] { return logs.WithMsg("journalctl exited, restarting").size() >= 11; }));
  lifecycle.request_stop();
  std::vector<std::string> delays;
  for (const auto& r : logs.WithMsg("journalctl exited, restarting")) {
    // Run 9 exits with 1 like the others, so it is the delivered record that resets the delay, not
    // a clean exit.
    EXPECT_EQ(r["error"], "exit status 1");
    delays.push_back(r["delay"]);
  }
  // More restarts may be logged between the end of the wait and the stop, so the list is cut to
  // the eleven that are compared.
  delays.resize(11);
  // Run 9 delivered: its restart and the one after the next silent run wait the base again.
  EXPECT_EQ(delays, (std::vector<std::string>{"1ms", "2ms", "4ms", "8ms", "16ms", "32ms", "64ms",
                                              "64ms", "1ms", "1ms", "2ms"}));
  EXPECT_EQ(store.Query({}).size(), 1u);
}

TEST_F(FakeJournal, TheLifecycleStopEndsAFollowingJournalctl) {
  // With exec the sleep takes over the shell's process, so killing that process ends the sleep too
  // and leaves no child holding the output pipe open.
  const std::string tool = Tool("echo '{\"MESSAGE\":\"one\"}'; exec sleep 1000");
  LogAggregator store;
  std::stop_source lifecycle;
  LogQueue q = store.Subscribe();
  store.StartJournal({tool, 1ms}, lifecycle.get_token());
  // Waiting for this record proves that the script is running when the stop arrives.
  ASSERT_EQ(q->Receive()->Message, "one");
  lifecycle.request_stop();
  // The destructor joins the follower: it returns only once journalctl has been killed.
}

TEST(InitLogAggregatorTest, WithoutJournalctlTheStoreIsReadOnly) {
  qv::testing::LogCapture logs;
  // The directory does not exist, so no journalctl is found there, yet the call still returns a
  // usable empty store.
  auto store = InitLogAggregator({}, "/nonexistent-dir-qv");
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->Size(), 0u);
  const auto records = logs.Records();
  // Exactly two records in this order: a missing tool is reported as information, and the start-up
  // still completes.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["msg"], "journalctl not available, running in read-only mode");
  EXPECT_EQ(records[0]["level"], "INFO");
  EXPECT_EQ(records[0]["os"], "linux");
  EXPECT_EQ(records[1]["msg"], "Log aggregator initialized");
}

}  // namespace
}  // namespace qv::services
