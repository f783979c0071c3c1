// Tests of the notification engine: storing and broadcasting, the order of callback and
// delivery, the bounded delivery queue and its workers (overflow, stop, failing deliverers),
// rule and channel loading, the rule pass with its cooldown, and the loop's stop.
#include "services/notifications.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "../db/db_test_util.h"
#include "../test_support.h"
#include "../wait_for.h"
#include "base/json.h"
#include "services/lifecycle.h"

namespace qv::services {
namespace {

models::DiskPartition Part(std::string mount, double used_pct) {
  models::DiskPartition p;
  p.MountPoint = std::move(mount);
  p.UsedPct = used_pct;
  return p;
}

using db::testing::MigratedDB;
using qv::testing::LogCapture;
using namespace std::chrono_literals;

using qv::testing::WaitFor;

// Builds engines on a migrated database, a captured log, a fake clock and a metrics source held in
// the fixture. The options carry raw pointers to these members and a lambda over this, so an
// engine has to be destroyed before the fixture; the tests keep it as a local.
class ServicesNotifyEngineTest : public ::testing::Test {
 protected:
  // Events records what the engine did, in order: "dispatch:<id>:<title>" and
  // "deliver:<channel>:<id>".
  struct Events {
    // Guards both vectors, as deliveries are recorded on worker threads while the test thread
    // reads.
    std::mutex mu;
    std::vector<std::string> items;
    std::vector<Notification> dispatched;
    void Add(std::string e) {
      std::lock_guard lock(mu);
      items.push_back(std::move(e));
    }
    // Returns a copy, so the caller can index and iterate without the lock while workers go on
    // adding.
    std::vector<std::string> Items() {
      std::lock_guard lock(mu);
      return items;
    }
    std::vector<Notification> Dispatched() {
      std::lock_guard lock(mu);
      return dispatched;
    }
  };

  // Leaves the deliverer, the worker count, the queue size, the evaluation period and the cooldown
  // at their defaults; tests that need other values set them on the result.
  NotificationEngineOptions Options() {
    NotificationEngineOptions o;
    o.db = &m_.db();
    // The shared pointer is captured by value: an engine keeps writing to the Events it was built
    // with even after a test puts a new one in events_.
    o.dispatch = [ev = events_](Notification n) {
      {
        // The inner scope releases mu before Add, which locks the same non-recursive mutex and
        // would otherwise deadlock.
        std::lock_guard lock(ev->mu);
        ev->dispatched.push_back(n);
      }
      ev->Add("dispatch:" + std::to_string(n.ID) + ":" + n.Title);
    };
    // Counts the call and hands out a copy under the lock, since the evaluation loop may call this
    // while the test thread reads the counter.
    o.metrics = [this] {
      std::lock_guard lock(metrics_mu_);
      ++snapshots_;
      return metrics_;
    };
    o.clock = &clock_;
    return o;
  }

  void SetMetrics(const models::SystemMetrics& m) {
    std::lock_guard lock(metrics_mu_);
    metrics_ = m;
  }
  int Snapshots() {
    std::lock_guard lock(metrics_mu_);
    return snapshots_;
  }

  // The value is the threshold as text, so tests can store one that does not parse. A failed
  // insert is recorded as a test failure and gives 0, while the test goes on.
  int64_t AddRule(std::string_view name, std::string_view type, std::string_view value,
                  bool enabled = true, std::string_view level = "warning") {
    auto r = m_.db().Exec(
        "INSERT INTO notification_rules (name, condition_type, condition_value, level, enabled) "
        "VALUES (?, ?, ?, ?, ?)",
        {name, type, value, level, enabled});
    EXPECT_TRUE(r.has_value());
    return r ? r->last_insert_id : 0;
  }

  // Titles come in the order the callback saw them, which is how tests tell which rules fired and
  // how often.
  std::vector<std::string> Titles() {
    std::vector<std::string> out;
    for (const auto& n : events_->Dispatched()) out.push_back(n.Title);
    return out;
  }

  LogCapture logs_;
  MigratedDB m_;
  // Time stands still until a test calls Advance, so cooldown boundaries can be hit to the second.
  base::FakeClock clock_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::mutex metrics_mu_;
  models::SystemMetrics metrics_;
  int snapshots_ = 0;
};

TEST_F(ServicesNotifyEngineTest, DispatchStoresThenCallsBackWithTheRowId) {
  NotificationEngine engine(Options());
  Notification n;
  n.Level = "critical";
  // The <, > and & in these texts must come back unchanged from both the table and the callback:
  // nothing is escaped on the way.
  n.Title = "Disk <full>";
  n.Message = "92% & rising";
  engine.Dispatch(n);

  auto rows = m_.db().Query("SELECT id, user_id, level, title, message, read FROM notifications");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = rows->front();
  EXPECT_TRUE(row.IsNull("user_id"));
  EXPECT_EQ(row.Text("level"), "critical");
  EXPECT_EQ(row.Text("title"), "Disk <full>");
  EXPECT_EQ(row.Text("message"), "92% & rising");
  EXPECT_EQ(row.Int("read"), 0);

  auto got = events_->Dispatched();
  ASSERT_EQ(got.size(), 1u);
  // The callback gets the caller's notification with just the row id filled in. CreatedAt stays
  // empty instead of being read back from the table.
  Notification want = n;
  want.ID = row.Int("id");
  EXPECT_GT(want.ID, 0);
  EXPECT_EQ(got[0], want);
  EXPECT_FALSE(got[0].UserID.has_value());
  EXPECT_EQ(got[0].CreatedAt, "");
}

// Storing and broadcasting do not depend on each other: a lost insert costs the row and the id,
// not the callback.
TEST_F(ServicesNotifyEngineTest, FailedInsertStillCallsBackWithIdZero) {
  ASSERT_TRUE(m_.db().Exec("DROP TABLE notifications"));
  NotificationEngine engine(Options());
  Notification n;
  n.Level = "info";
  n.Title = "T";
  n.Message = "M";
  engine.Dispatch(n);
  auto got = events_->Dispatched();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, 0);
  EXPECT_EQ(got[0].Title, "T");
  EXPECT_EQ(logs_.WithMsg("failed to persist notification").size(), 1u);

  // Without any database handle the same holds, and nothing crashes.
  NotificationEngineOptions no_db = Options();
  no_db.db = nullptr;
  NotificationEngine without(std::move(no_db));
  without.Dispatch(n);
  // Both engines write to the same events_, so the second engine's callback is entry 1.
  EXPECT_EQ(events_->Dispatched().size(), 2u);
  EXPECT_EQ(events_->Dispatched()[1].ID, 0);
}

TEST_F(ServicesNotifyEngineTest, CallbackRunsBeforeDeliveryAndEachChannelGetsOne) {
  for (const char* name : {"ops", "alerts"}) {
    ASSERT_TRUE(m_.db().Exec(
        "INSERT INTO notification_channels (name, type, config, enabled) VALUES (?, 'custom', "
        "'{}', 1)",
        {name}));
  }
  ASSERT_TRUE(m_.db().Exec(
      "INSERT INTO notification_channels (name, type, config, enabled) VALUES ('off', 'slack', "
      "'{}', 0)"));
  auto opts = Options();
  opts.deliverer = [ev = events_](const NotificationChannel& c, const Notification& n) {
    ev->Add("deliver:" + c.Name + ":" + std::to_string(n.ID));
  };
  NotificationEngine engine(std::move(opts));
  // ReloadRules reads the channels as well as the rules. The disabled row is left out, so two of
  // the three remain.
  engine.ReloadRules();
  ASSERT_EQ(engine.Channels().size(), 2u);

  Notification n;
  n.Title = "hello";
  engine.Dispatch(n);
  // One callback plus one delivery for each of the two channels makes three.
  ASSERT_TRUE(WaitFor([&] { return events_->Items().size() == 3; }));
  auto items = events_->Items();
  const std::string id = std::to_string(events_->Dispatched().at(0).ID);
  EXPECT_EQ(items[0], "dispatch:" + id + ":hello");
  // The callback has to come first, but the worker count is left at its default, so the two
  // deliveries are sorted before the comparison instead of relying on their order.
  std::vector<std::string> deliveries(items.begin() + 1, items.end());
  std::sort(deliveries.begin(), deliveries.end());
  EXPECT_EQ(deliveries, (std::vector<std::string>{"deliver:alerts:" + id, "deliver:ops:" + id}));
}

TEST_F(ServicesNotifyEngineTest, NothingIsDeliveredWithoutADelivererOrChannels) {
  ASSERT_TRUE(m_.db().Exec(
      "INSERT INTO notification_channels (name, type, config) VALUES ('ops', 'custom', '{}')"));
  {
    // Channels but no deliverer.
    NotificationEngine engine(Options());
    engine.ReloadRules();
    // The insert leaves enabled out, and the count of 1 confirms that the column defaults to on.
    // The lack of a deliverer is then what stops the delivery.
    ASSERT_EQ(engine.Channels().size(), 1u);
    engine.Dispatch(Notification{});
  }
  {
    // A deliverer but no enabled channel.
    ASSERT_TRUE(m_.db().Exec("UPDATE notification_channels SET enabled = 0"));
    auto opts = Options();
    opts.deliverer = [ev = events_](const NotificationChannel&, const Notification&) {
      ev->Add("deliver");
    };
    NotificationEngine engine(std::move(opts));
    engine.ReloadRules();
    EXPECT_TRUE(engine.Channels().empty());
    engine.Dispatch(Notification{});
  }
  // Dispatch starts no task in either case: only the two callbacks were recorded.
  EXPECT_EQ(events_->Items().size(), 2u);
}

TEST_F(ServicesNotifyEngineTest, TestChannelRunsTheDelivererInTheCallersThread) {
  // The channel is disabled and has no row in the table; TestChannel still hands it to the
  // deliverer unchanged.
  NotificationChannel off{9, "off", "custom", "{}", /*enabled=*/false, ""};
  {
    NotificationEngine engine(Options());
    engine.TestChannel(off);  // no deliverer: nothing happens, nothing throws
  }
  auto opts = Options();
  const auto caller = std::this_thread::get_id();
  std::vector<Notification> got;
  // Captures by reference and fills got without a lock, which holds as long as the deliverer runs
  // in this thread before TestChannel returns.
  opts.deliverer = [&](const NotificationChannel& ch, const Notification& n) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_EQ(ch, off);
    got.push_back(n);
  };
  NotificationEngine engine(std::move(opts));
  engine.TestChannel(off);
  ASSERT_EQ(got.size(), 1u);  // returned only after the deliverer did
  EXPECT_EQ(got[0].ID, 0);
  EXPECT_EQ(got[0].Level, "info");
  EXPECT_EQ(got[0].Title, "Quorvelane Test Notification");
  EXPECT_TRUE(got[0].Message.starts_with("This is a test notification from Quorvelane at "));
  EXPECT_TRUE(events_->Dispatched().empty());  // a test is neither stored nor broadcast
  EXPECT_EQ(m_.db().QueryRow("SELECT COUNT(*) FROM notifications").value()->Int(0), 0);
}

// DeliveryQueueTest holds every delivery at a gate that the test opens, so that what is
// running, what is queued and what overflows is known exactly.
class DeliveryQueueTest : public ServicesNotifyEngineTest {
 protected:
  // Gate counts the deliveries that reached it and holds them until Open.
  struct Gate {
    // A latch cannot be shut again, so a new round needs a new Gate.
    std::latch open{1};
    std::atomic<int> entered{0};
    // Counting a latch below zero is undefined behaviour, and Open normally runs twice, once from
    // the test body and once from OpenOnExit. The flag turns the second call into a no-op.
    std::once_flag once;
    void Open() {
      std::call_once(once, [this] { open.count_down(); });
    }
  };
  // OpenOnExit opens the gate when a test leaves early, so that the engine's destructor, which
  // waits for the held deliveries, does not hang. Declare it after the engine.
  struct OpenOnExit {
    std::shared_ptr<Gate> gate;
    ~OpenOnExit() { gate->Open(); }
  };

  // The config stands for a stored secret: no log line may show it.
  static constexpr const char* kConfig = R"({"webhook_url":"https://hooks.example/SECRET-TOKEN"})";

  // The tests rely on a dispatch queuing its channels in the order of these names. A failing
  // ASSERT_TRUE leaves this helper but not the calling test.
  void AddChannels(const std::vector<std::string>& names) {
    for (const auto& name : names) {
      ASSERT_TRUE(m_.db().Exec(
          "INSERT INTO notification_channels (name, type, config, enabled) VALUES (?, 'custom', "
          "?, 1)",
          {name, kConfig}));
    }
  }

  // The event is recorded after the gate, while entered is raised before it. A held delivery thus
  // shows in entered but not in Delivered(), which lets a test tell a busy worker from a finished
  // delivery.
  NotificationEngineOptions GatedOptions(std::size_t workers, std::size_t capacity) {
    auto o = Options();
    o.delivery_workers = workers;
    o.delivery_queue_capacity = capacity;
    o.deliverer = [ev = events_, gate = gate_](const NotificationChannel& c,
                                               const Notification& n) {
      ++gate->entered;
      gate->open.wait();
      ev->Add("deliver:" + c.Name + ":" + n.Title);
    };
    return o;
  }

  static Notification Titled(std::string title) {
    Notification n;
    n.Level = "warning";
    n.Title = std::move(title);
    return n;
  }

  // Delivered returns the "deliver:<channel>:<title>" events in the order they happened.
  std::vector<std::string> Delivered() {
    std::vector<std::string> out;
    for (auto& e : events_->Items()) {
      if (e.starts_with("deliver:")) out.push_back(e);
    }
    return out;
  }

  // IdOf returns the row id that Dispatch gave the notification titled `title`.
  int64_t IdOf(const std::string& title) {
    for (const auto& n : events_->Dispatched()) {
      if (n.Title == title) return n.ID;
    }
    ADD_FAILURE() << "never dispatched: " << title;
    return -1;
  }

  // Searches the whole dumped record, so the token is found under any field name and inside the
  // message text too.
  void ExpectNoSecretLogged() {
    for (const auto& r : logs_.Records()) {
      EXPECT_EQ(r.dump().find("SECRET-TOKEN"), std::string::npos) << r.dump();
    }
  }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST_F(DeliveryQueueTest, BurstBeyondTheQueueIsLoggedAndTheRestDelivered) {
  struct Case {
    std::string name;
    std::size_t workers;
    std::size_t capacity;
    std::vector<std::string> channels;
    int busy;   // deliveries of "n0" that the workers hold at the gate before the burst
    int burst;  // notifications "n1".."n<burst>" dispatched while the gate is shut
    std::vector<std::string> want_delivered;                        // sorted
    std::vector<std::pair<std::string, std::string>> want_dropped;  // channel, title; in order
  };
  // While the gate is shut, the engine keeps workers + capacity deliveries and drops the rest.
  // First case: 1 + 3 = 4, so n0 to n3 stay and n4 and n5 go. Second: ops:n0 is running, alerts:n0
  // and ops:n1 fill the two places, so n1 reaches one channel and is dropped for the other. Third:
  // both n0 deliveries run, both n1 wait and both n2 are dropped.
  const std::vector<Case> cases = {
      {"one worker, one channel",
       1,
       3,
       {"ops"},
       1,
       5,
       {"deliver:ops:n0", "deliver:ops:n1", "deliver:ops:n2", "deliver:ops:n3"},
       {{"ops", "n4"}, {"ops", "n5"}}},
      {"one worker, a dispatch split by the limit",
       1,
       2,
       {"ops", "alerts"},
       1,
       2,
       {"deliver:alerts:n0", "deliver:ops:n0", "deliver:ops:n1"},
       {{"alerts", "n1"}, {"ops", "n2"}, {"alerts", "n2"}}},
      {"two workers",
       2,
       2,
       {"ops", "alerts"},
       2,
       2,
       {"deliver:alerts:n0", "deliver:alerts:n1", "deliver:ops:n0", "deliver:ops:n1"},
       {{"ops", "n2"}, {"alerts", "n2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so the previous case's channels would otherwise receive this
    // one's notifications too.
    ASSERT_TRUE(m_.db().Exec("DELETE FROM notification_channels"));
    AddChannels(c.channels);
    // Events and gate are replaced before GatedOptions copies their pointers. A reused gate would
    // already be open, and old events would mislead IdOf, because titles such as n1 come back in
    // each case.
    events_ = std::make_shared<Events>();
    gate_ = std::make_shared<Gate>();
    logs_.Clear();
    {
      NotificationEngine engine(GatedOptions(c.workers, c.capacity));
      OpenOnExit guard{gate_};
      engine.ReloadRules();
      engine.Dispatch(Titled("n0"));
      // The burst may start only when the workers have taken their deliveries off the queue;
      // otherwise n0 could still fill a place and one more delivery of the burst would be dropped.
      ASSERT_TRUE(WaitFor([&] { return gate_->entered == c.busy; }));
      for (int i = 1; i <= c.burst; ++i) engine.Dispatch(Titled("n" + std::to_string(i)));

      // The overflow is logged by Dispatch itself, while the workers are still held.
      auto dropped = logs_.WithMsg("notification delivery queue full, delivery dropped");
      // The loop below indexes both lists with the same i, so a difference in size has to end the
      // test here.
      ASSERT_EQ(dropped.size(), c.want_dropped.size());
      for (std::size_t i = 0; i < dropped.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(dropped[i]["level"], "WARN");
        EXPECT_EQ(dropped[i]["channel"], c.want_dropped[i].first);
        // IdOf looks the title up among the broadcast notifications, so this also shows that a
        // dropped delivery does not keep the notification from the callback.
        EXPECT_EQ(dropped[i]["notification_id"], IdOf(c.want_dropped[i].second));
        EXPECT_EQ(dropped[i]["notification_type"], "warning");
        EXPECT_FALSE(dropped[i].contains("config"));
      }
      EXPECT_TRUE(Delivered().empty());

      gate_->Open();
      // The wait has to be inside the block: destroying the engine while deliveries are still
      // queued could drop them.
      ASSERT_TRUE(WaitFor([&] { return Delivered().size() == c.want_delivered.size(); }));
    }
    // The engine is gone and its workers joined: exactly the queued deliveries ran.
    auto delivered = Delivered();
    // Two workers may finish in either order, so the comparison uses sorted lists.
    std::sort(delivered.begin(), delivered.end());
    EXPECT_EQ(delivered, c.want_delivered);
    EXPECT_TRUE(logs_.WithMsg("queued notification deliveries dropped at stop").empty());
    ExpectNoSecretLogged();
  }
}

TEST_F(DeliveryQueueTest, OneWorkerDeliversInDispatchOrder) {
  AddChannels({"ops", "alerts"});
  // There are six deliveries in all. With one held and five queued they stay under the limit of
  // 16, so nothing is dropped.
  NotificationEngine engine(GatedOptions(1, 16));
  OpenOnExit guard{gate_};
  engine.ReloadRules();
  engine.Dispatch(Titled("n0"));
  ASSERT_TRUE(WaitFor([&] { return gate_->entered == 1; }));
  engine.Dispatch(Titled("n1"));
  engine.Dispatch(Titled("n2"));
  gate_->Open();
  ASSERT_TRUE(WaitFor([&] { return Delivered().size() == 6; }));
  // The queue is first in, first out, and one dispatch queues its channels next to each other: n0
  // goes to both channels before n1 goes to either. With more than one worker this order would not
  // be certain.
  EXPECT_EQ(Delivered(),
            (std::vector<std::string>{"deliver:ops:n0", "deliver:alerts:n0", "deliver:ops:n1",
                                      "deliver:alerts:n1", "deliver:ops:n2", "deliver:alerts:n2"}));
}

TEST_F(DeliveryQueueTest, LifecycleStopDropsWhatIsQueuedAndLetsTheRunningOneFinish) {
  AddChannels({"ops"});
  Lifecycle lifecycle;
  auto opts = GatedOptions(1, 8);
  // Ties the delivery workers to the lifecycle, so that StopAll stops them while the engine object
  // still exists.
  opts.context = lifecycle.Context();
  // The optional lets the test destroy the engine at a chosen point and then look at what it left
  // in the log.
  std::optional<NotificationEngine> engine(std::in_place, std::move(opts));
  OpenOnExit guard{gate_};
  engine->ReloadRules();
  engine->Dispatch(Titled("n0"));
  ASSERT_TRUE(WaitFor([&] { return gate_->entered == 1; }));
  for (const char* t : {"n1", "n2", "n3"}) engine->Dispatch(Titled(t));

  lifecycle.StopAll();
  // After the stop nothing is queued; each refused delivery has its own line.
  engine->Dispatch(Titled("late"));
  auto late = logs_.WithMsg("notification delivery dropped after stop");
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0]["level"], "WARN");
  EXPECT_EQ(late[0]["channel"], "ops");
  // Dispatch still reaches the callback after the stop, which is why IdOf can find "late"; it is
  // the delivery that is refused.
  EXPECT_EQ(late[0]["notification_id"], IdOf("late"));
  EXPECT_EQ(late[0]["notification_type"], "warning");
  EXPECT_TRUE(Delivered().empty());

  gate_->Open();
  // The wait comes before reset, so the line is known to stem from the lifecycle stop and not from
  // the destructor.
  ASSERT_TRUE(WaitFor(
      [&] { return !logs_.WithMsg("queued notification deliveries dropped at stop").empty(); }));
  engine.reset();

  EXPECT_EQ(Delivered(), (std::vector<std::string>{"deliver:ops:n0"}));
  auto dropped = logs_.WithMsg("queued notification deliveries dropped at stop");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["level"], "WARN");
  // These are n1 to n3. n0 was already running and "late" was refused before it could be queued,
  // so neither is counted.
  EXPECT_EQ(dropped[0]["count"], 3);
  // None of the queued deliveries reached the deliverer, although the gate was open by then.
  EXPECT_EQ(gate_->entered, 1);
  ExpectNoSecretLogged();
}

TEST_F(DeliveryQueueTest, DestructionJoinsTheWorkerAndAccountsForEveryQueuedDelivery) {
  AddChannels({"ops"});
  auto engine = std::make_unique<NotificationEngine>(GatedOptions(1, 8));
  OpenOnExit guard{gate_};
  engine->ReloadRules();
  engine->Dispatch(Titled("n0"));
  ASSERT_TRUE(WaitFor([&] { return gate_->entered == 1; }));
  for (const char* t : {"n1", "n2", "n3"}) engine->Dispatch(Titled(t));

  std::atomic<bool> destroying{false};
  std::vector<std::string> delivered_at_return;
  // The destructor blocks until the held delivery ends, so it runs in a thread of its own and
  // leaves this one free to open the gate. delivered_at_return needs no lock: it is written before
  // the thread ends and read after the join.
  std::thread destroyer([&] {
    destroying = true;
    engine.reset();
    delivered_at_return = Delivered();
  });
  // EXPECT and not ASSERT: returning from here with the thread still joinable would terminate the
  // whole test program.
  EXPECT_TRUE(WaitFor([&] { return destroying.load(); }));
  gate_->Open();
  destroyer.join();

  // The running delivery finished before the destructor returned, and nothing ran after it.
  // Whether the worker got to some queued deliveries before it saw the stop depends on timing;
  // every one of them was either delivered or counted as dropped.
  ASSERT_FALSE(delivered_at_return.empty());
  EXPECT_EQ(delivered_at_return.front(), "deliver:ops:n0");
  EXPECT_EQ(Delivered(), delivered_at_return);
  auto dropped = logs_.WithMsg("queued notification deliveries dropped at stop");
  ASSERT_LE(dropped.size(), 1u);
  // No log line means that the worker had emptied the queue before it saw the stop, so nothing was
  // left to drop.
  const int dropped_count = dropped.empty() ? 0 : dropped[0]["count"].get<int>();
  // n0 to n3 make four, for example one delivered and three dropped, or two and two.
  EXPECT_EQ(static_cast<int>(delivered_at_return.size()) + dropped_count, 4);
}

TEST_F(DeliveryQueueTest, AThrowingDelivererDoesNotEndTheWorker) {
  AddChannels({"ops"});
  struct Case {
    std::string title;
    std::function<void()> fail;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"std", [] { throw std::runtime_error("webhook answered 500"); }, "webhook answered 500"},
      {"other", [] { throw 7; }, "unknown exception"},
  };
  auto opts = Options();
  opts.delivery_workers = 1;
  // A matching fail throws out of the loop, so Add is reached for "after" alone. cases is captured
  // by reference and declared before the engine, so it outlives the worker that reads it.
  opts.deliverer = [&cases, ev = events_](const NotificationChannel& c, const Notification& n) {
    for (const auto& k : cases) {
      if (k.title == n.Title) k.fail();
    }
    ev->Add("deliver:" + c.Name + ":" + n.Title);
  };
  NotificationEngine engine(std::move(opts));
  engine.ReloadRules();
  for (const auto& c : cases) engine.Dispatch(Titled(c.title));
  engine.Dispatch(Titled("after"));
  // One worker takes the deliveries in order, so the last one shows it survived both throws.
  ASSERT_TRUE(WaitFor([&] { return !Delivered().empty(); }));
  EXPECT_EQ(Delivered(), (std::vector<std::string>{"deliver:ops:after"}));
  // The error field carries the exception's what() text; a thrown int has none, so a fixed text
  // takes its place. The single worker also makes the lines come in the order of the cases.
  auto failed = logs_.WithMsg("channel delivery failed");
  ASSERT_EQ(failed.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].title);
    EXPECT_EQ(failed[i]["level"], "ERROR");
    EXPECT_EQ(failed[i]["channel"], "ops");
    EXPECT_EQ(failed[i]["error"], cases[i].want_error);
  }
  // Both throws were reported for their own delivery, so the worker itself has no failure to log.
  EXPECT_TRUE(logs_.WithMsg("notification delivery worker failed").empty());
}

TEST_F(DeliveryQueueTest, DelivererMayCallBackIntoTheEngine) {
  // A deliverer that dispatches (say, to report a failed delivery) or reads the channels would
  // deadlock if the engine held one of its locks around the call.
  AddChannels({"ops"});
  auto opts = Options();
  opts.delivery_workers = 1;
  NotificationEngine engine(std::move(opts));
  engine.ReloadRules();
  // Set after construction because the lambda needs a reference to the engine. It replaces itself
  // while it runs and then goes on using its captures, so the engine has to keep the running
  // function alive until it returns.
  engine.SetChannelDeliverer([&engine, ev = events_](const NotificationChannel& c,
                                                     const Notification& n) {
    if (n.Title == "first") {
      engine.SetChannelDeliverer([ev](const NotificationChannel& c2, const Notification& n2) {
        ev->Add("deliver:" + c2.Name + ":" + n2.Title);
      });
      // The only worker is busy with this very call, so "second" waits in the queue until "first"
      // has been recorded and then goes to the new deliverer.
      engine.Dispatch(Titled("second"));
    }
    ev->Add("deliver:" + c.Name + ":" + n.Title + ":" + std::to_string(engine.Channels().size()));
  });
  engine.Dispatch(Titled("first"));
  ASSERT_TRUE(WaitFor([&] { return Delivered().size() == 2; }));
  // The ":1" is the channel count, which the first deliverer appends and its replacement does not.
  EXPECT_EQ(Delivered(), (std::vector<std::string>{"deliver:ops:first:1", "deliver:ops:second"}));
}

TEST_F(ServicesNotifyEngineTest, LoadsOnlyEnabledReadableRules) {
  const int64_t on = AddRule("cpu", "cpu_usage", "80");
  AddRule("off", "cpu_usage", "80", /*enabled=*/false);
  const int64_t down = AddRule("svc", "service_down", "nginx");
  // The NULL level makes this row unreadable: it is skipped while the other rows still load. With
  // its threshold of 1 it would show up among the titles below if it had got in.
  ASSERT_TRUE(m_.db().Exec(
      "INSERT INTO notification_rules (name, condition_type, condition_value, level) VALUES "
      "('no level', 'cpu_usage', '1', NULL)"));
  NotificationEngine engine(Options());
  engine.loadRules();
  auto rules = engine.Rules();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].ID, on);
  EXPECT_EQ(rules[0].Name, "cpu");
  EXPECT_EQ(rules[0].Level, "warning");
  EXPECT_TRUE(rules[0].Enabled);
  EXPECT_FALSE(rules[0].CreatedAt.empty());
  EXPECT_EQ(rules[1].ID, down);
  auto loaded = logs_.WithMsg("loaded active rules");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]["count"], 2);

  // The disabled rule never fires; re-enabling it takes effect on the next reload.
  metrics_.CPUUsage = 99;
  engine.evaluateRules();
  // The service_down rule is loaded too but does not fire, so one title is left.
  EXPECT_EQ(Titles(), (std::vector<std::string>{"cpu"}));
  ASSERT_TRUE(m_.db().Exec("UPDATE notification_rules SET enabled = 1 WHERE name = 'off'"));
  engine.evaluateRules();
  // A pass works on the loaded list, so the change in the table does not show yet, and cpu is held
  // by its cooldown because the clock has not moved.
  EXPECT_EQ(Titles().size(), 1u);
  engine.ReloadRules();
  engine.evaluateRules();
  // The reload does not clear cooldowns: cpu still has a single entry although its reading is over
  // the threshold.
  EXPECT_EQ(Titles(), (std::vector<std::string>{"cpu", "off"}));
}

TEST_F(ServicesNotifyEngineTest, FailedLoadKeepsTheOldList) {
  AddRule("cpu", "cpu_usage", "80");
  NotificationEngine engine(Options());
  engine.loadRules();
  ASSERT_EQ(engine.Rules().size(), 1u);
  ASSERT_TRUE(m_.db().Exec("DROP TABLE notification_rules"));
  // Replacing the list with an empty one here would silence the rules until a later load succeeds.
  engine.loadRules();
  EXPECT_EQ(engine.Rules().size(), 1u);
  EXPECT_EQ(logs_.WithMsg("failed to load rules").size(), 1u);
}

TEST_F(ServicesNotifyEngineTest, ThresholdIncludesEquality) {
  AddRule("cpu", "cpu_usage", "80", true, "critical");
  NotificationEngine engine(Options());
  engine.loadRules();
  // 79.96 would be shown as 80.0, yet unrounded it is below 80. The quiet pass also starts no
  // cooldown, so the next one fires without the clock having moved.
  metrics_.CPUUsage = 79.96;
  engine.evaluateRules();
  EXPECT_TRUE(events_->Dispatched().empty());
  metrics_.CPUUsage = 80.0;
  engine.evaluateRules();
  auto got = events_->Dispatched();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Level, "critical");
  EXPECT_EQ(got[0].Title, "cpu");
  EXPECT_EQ(got[0].Message, "CPU usage is at 80.0%");
  EXPECT_GT(got[0].ID, 0);
  EXPECT_FALSE(got[0].Read);
}

TEST_F(ServicesNotifyEngineTest, CooldownHoldsFiveMinutesThenFiresAgain) {
  AddRule("cpu", "cpu_usage", "50");
  NotificationEngine engine(Options());
  engine.loadRules();
  metrics_.CPUUsage = 90;
  engine.evaluateRules();
  ASSERT_EQ(Titles().size(), 1u);
  clock_.Advance(299s);
  engine.evaluateRules();
  EXPECT_EQ(Titles().size(), 1u);
  // 299 + 1 = 300 seconds: the rule may fire again at the boundary itself, not just after it.
  clock_.Advance(1s);
  engine.evaluateRules();
  EXPECT_EQ(Titles().size(), 2u);

  // A pass where the rule does not fire leaves its last firing time alone.
  clock_.Advance(200s);
  metrics_.CPUUsage = 10;
  engine.evaluateRules();
  clock_.Advance(100s);
  metrics_.CPUUsage = 90;
  // This is 200 + 100 = 300 seconds after the second firing. Had the quiet pass at 200 been noted
  // as a firing, only 100 would have passed and the count would stay at 2.
  engine.evaluateRules();
  EXPECT_EQ(Titles().size(), 3u);
}

TEST_F(ServicesNotifyEngineTest, NewRuleDoesNotInheritACooldown) {
  const int64_t first = AddRule("cpu", "cpu_usage", "50");
  NotificationEngine engine(Options());
  engine.loadRules();
  metrics_.CPUUsage = 90;
  engine.evaluateRules();
  ASSERT_TRUE(m_.db().Exec("DELETE FROM notification_rules WHERE id = ?", {first}));
  const int64_t second = AddRule("cpu again", "cpu_usage", "50");
  EXPECT_NE(first, second);
  engine.ReloadRules();
  // The clock has not moved since the first rule fired, and both rules have the same condition.
  // The second can fire because the cooldown belongs to the single rule and not to its type.
  engine.evaluateRules();
  EXPECT_EQ(Titles(), (std::vector<std::string>{"cpu", "cpu again"}));
}

TEST_F(ServicesNotifyEngineTest, DiskRuleNamesTheFirstQualifyingPartition) {
  AddRule("disk", "disk_usage", "90");
  NotificationEngine engine(Options());
  engine.loadRules();
  metrics_.Disks =
      std::vector<models::DiskPartition>{Part("/", 50), Part("/data", 95), Part("/srv", 99)};
  // Two partitions qualify, yet the rule sends one message in a pass, for the first in list order:
  // /data at 95, not the fuller /srv at 99.
  engine.evaluateRules();
  ASSERT_EQ(events_->Dispatched().size(), 1u);
  EXPECT_EQ(events_->Dispatched()[0].Message, "Disk /data is at 95.0% usage");

  // With the cooldown over and /data down to 10, the search moves on to /srv.
  clock_.Advance(5min);
  metrics_.Disks->at(1).UsedPct = 10;
  engine.evaluateRules();
  ASSERT_EQ(events_->Dispatched().size(), 2u);
  EXPECT_EQ(events_->Dispatched()[1].Message, "Disk /srv is at 99.0% usage");
}

// "abc" becomes threshold 0, and a reading of 0 meets it, so the three usage rules fire even on an
// idle system. The service_down rule stays quiet whatever its value is.
TEST_F(ServicesNotifyEngineTest, UnparsableThresholdCountsAsZero) {
  AddRule("cpu", "cpu_usage", "abc");
  AddRule("mem", "memory_usage", "abc");
  AddRule("disk", "disk_usage", "abc");
  AddRule("svc", "service_down", "abc");
  NotificationEngine engine(Options());
  engine.loadRules();
  metrics_.CPUUsage = 0;
  metrics_.Memory = std::map<std::string, double>{{"total", 100}, {"used", 0}};
  metrics_.Disks = std::vector<models::DiskPartition>{Part("/", 0), Part("/b", 1)};
  engine.evaluateRules();
  EXPECT_EQ(Titles(), (std::vector<std::string>{"cpu", "mem", "disk"}));
  EXPECT_EQ(events_->Dispatched()[2].Message, "Disk / is at 0.0% usage");

  // Every pass outside the cooldown fires again; a zero memory total keeps the memory rule
  // quiet.
  clock_.Advance(5min);
  metrics_.Memory = std::map<std::string, double>{{"total", 0}, {"used", 0}};
  engine.evaluateRules();
  EXPECT_EQ(Titles(), (std::vector<std::string>{"cpu", "mem", "disk", "cpu", "disk"}));
}

// The metrics source is called once in each pass even when there is no rule to check, so the
// number of snapshots equals the number of passes. The loop test below counts on this to detect a
// late pass.
TEST_F(ServicesNotifyEngineTest, PassTakesASnapshotEvenWithoutRules) {
  NotificationEngine engine(Options());
  engine.evaluateRules();
  engine.evaluateRules();
  EXPECT_EQ(Snapshots(), 2);
  EXPECT_TRUE(events_->Dispatched().empty());
}

TEST_F(ServicesNotifyEngineTest, LoopEvaluatesEachPeriodAndStopsOnTheLifecycle) {
  AddRule("cpu", "cpu_usage", "0");
  auto opts = Options();
  opts.evaluation_period = 5ms;
  // The period runs in real time, but the cooldown goes by the fake clock, which this test does
  // not advance. With a cooldown above zero the rule would fire once and the wait for three titles
  // would fail.
  opts.cooldown = 0s;
  Lifecycle lifecycle;
  NotificationEngine engine(std::move(opts));
  engine.loadRules();
  engine.StartEvaluationLoop(lifecycle.Context());
  engine.StartEvaluationLoop(lifecycle.Context());  // a second start does nothing
  ASSERT_TRUE(WaitFor([&] { return Titles().size() >= 3; }));
  lifecycle.StopAll();
  ASSERT_TRUE(
      WaitFor([&] { return logs_.WithMsg("shutdown signal received, stopping").size() == 1; }));
  // The stop line is the loop's last act: no pass follows it.
  const int after_stop = Snapshots();
  // 30 ms is six periods of 5 ms, time enough for a loop that is still running, or for one from
  // the second start, to show up as another snapshot or another stop line.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(Snapshots(), after_stop);
  EXPECT_EQ(logs_.WithMsg("shutdown signal received, stopping").size(), 1u);
}

// Compares the exact text, so the order of the keys is fixed as well. An unset UserID leaves
// user_id out instead of writing null.
TEST_F(ServicesNotifyEngineTest, RecordsToJSON) {
  Notification n;
  n.ID = 7;
  n.Level = "info";
  n.Title = "t";
  n.Message = "m";
  EXPECT_EQ(base::DumpJSON(n.ToJSON()),
            R"({"id":7,"level":"info","title":"t","message":"m","read":false,"created_at":""})");
  n.UserID = 3;
  EXPECT_EQ(base::DumpJSON(n.ToJSON()),
            R"({"id":7,"user_id":3,"level":"info","title":"t","message":"m","read":false,)"
            R"("created_at":""})");
  // The values are given by position, so this line depends on the order in which NotificationRule
  // declares its fields.
  NotificationRule r{1, "cpu", "cpu_usage", "80", "warning", true, "2026-01-02T03:04:05Z"};
  EXPECT_EQ(base::DumpJSON(r.ToJSON()),
            R"({"id":1,"name":"cpu","condition_type":"cpu_usage","condition_value":"80",)"
            R"("level":"warning","enabled":true,"created_at":"2026-01-02T03:04:05Z"})");
}

}  // namespace
}  // namespace qv::services
