// Tests of the notification engine: storing and broadcasting, the order of callback and
// delivery, rule and channel loading, the rule pass with its cooldown, and the loop's stop.
#include "services/notifications.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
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

class ServicesNotifyEngineTest : public ::testing::Test {
 protected:
  // Events records what the engine did, in order: "dispatch:<id>:<title>" and
  // "deliver:<channel>:<id>".
  struct Events {
    std::mutex mu;
    std::vector<std::string> items;
    std::vector<Notification> dispatched;
    void Add(std::string e) {
      std::lock_guard lock(mu);
      items.push_back(std::move(e));
    }
    std::vector<std::string> Items() {
      std::lock_guard lock(mu);
      return items;
    }
    std::vector<Notification> Dispatched() {
      std::lock_guard lock(mu);
      return dispatched;
    }
  };

  NotificationEngineOptions Options() {
    NotificationEngineOptions o;
    o.dispatch = [ev = events_](Notification n) {
      {
        std::lock_guard lock(ev->mu);
        ev->dispatched.push_back(n);
      }
      ev->Add("dispatch:" + std::to_string(n.ID) + ":" + n.Title);
    };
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

  int64_t AddRule(std::string_view name, std::string_view type, std::string_view value,
                  bool enabled = true, std::string_view level = "warning") {
    auto r = m_.db().Exec(
        "INSERT INTO notification_rules (name, condition_type, condition_value, level, enabled) "
        "VALUES (?, ?, ?, ?, ?)",
        {name, type, value, level, enabled});
    EXPECT_TRUE(r.has_value());
    return r ? r->last_insert_id : 0;
  }

  std::vector<std::string> Titles() {
    std::vector<std::string> out;
    for (const auto& n : events_->Dispatched()) out.push_back(n.Title);
    return out;
  }

  LogCapture logs_;
  MigratedDB m_;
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
  Notification want = n;
  want.ID = row.Int("id");
  EXPECT_GT(want.ID, 0);
  EXPECT_EQ(got[0], want);
  EXPECT_FALSE(got[0].UserID.has_value());
  EXPECT_EQ(got[0].CreatedAt, "");
}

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
  db::SetDBForTest(nullptr);
  engine.Dispatch(n);
  EXPECT_EQ(events_->Dispatched().size(), 2u);
  EXPECT_EQ(events_->Dispatched()[1].ID, 0);
  db::SetDBForTest(&m_.db());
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
  engine.ReloadRules();
  ASSERT_EQ(engine.Channels().size(), 2u);

  Notification n;
  n.Title = "hello";
  engine.Dispatch(n);
  ASSERT_TRUE(WaitFor([&] { return events_->Items().size() == 3; }));
  auto items = events_->Items();
  const std::string id = std::to_string(events_->Dispatched().at(0).ID);
  EXPECT_EQ(items[0], "dispatch:" + id + ":hello");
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

TEST_F(ServicesNotifyEngineTest, LoadsOnlyEnabledReadableRules) {
  const int64_t on = AddRule("cpu", "cpu_usage", "80");
  AddRule("off", "cpu_usage", "80", /*enabled=*/false);
  const int64_t down = AddRule("svc", "service_down", "nginx");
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
  EXPECT_EQ(Titles(), (std::vector<std::string>{"cpu"}));
  ASSERT_TRUE(m_.db().Exec("UPDATE notification_rules SET enabled = 1 WHERE name = 'off'"));
  engine.evaluateRules();
  EXPECT_EQ(Titles().size(), 1u);
  engine.ReloadRules();
  engine.evaluateRules();
  EXPECT_EQ(Titles(), (std::vector<std::string>{"cpu", "off"}));
}

TEST_F(ServicesNotifyEngineTest, FailedLoadKeepsTheOldList) {
  AddRule("cpu", "cpu_usage", "80");
  NotificationEngine engine(Options());
  engine.loadRules();
  ASSERT_EQ(engine.Rules().size(), 1u);
  ASSERT_TRUE(m_.db().Exec("DROP TABLE notification_rules"));
  engine.loadRules();
  EXPECT_EQ(engine.Rules().size(), 1u);
  EXPECT_EQ(logs_.WithMsg("failed to load rules").size(), 1u);
}

TEST_F(ServicesNotifyEngineTest, ThresholdIncludesEquality) {
  AddRule("cpu", "cpu_usage", "80", true, "critical");
  NotificationEngine engine(Options());
  engine.loadRules();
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
  clock_.Advance(1s);
  engine.evaluateRules();
  EXPECT_EQ(Titles().size(), 2u);

  // A pass where the rule does not fire leaves its last firing time alone.
  clock_.Advance(200s);
  metrics_.CPUUsage = 10;
  engine.evaluateRules();
  clock_.Advance(100s);
  metrics_.CPUUsage = 90;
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
  engine.evaluateRules();
  EXPECT_EQ(Titles(), (std::vector<std::string>{"cpu", "cpu again"}));
}

TEST_F(ServicesNotifyEngineTest, DiskRuleNamesTheFirstQualifyingPartition) {
  AddRule("disk", "disk_usage", "90");
  NotificationEngine engine(Options());
  engine.loadRules();
  metrics_.Disks =
      std::vector<models::DiskPartition>{Part("/", 50), Part("/data", 95), Part("/srv", 99)};
  engine.evaluateRules();
  ASSERT_EQ(events_->Dispatched().size(), 1u);
  EXPECT_EQ(events_->Dispatched()[0].Message, "Disk /data is at 95.0% usage");

  clock_.Advance(5min);
  metrics_.Disks->at(1).UsedPct = 10;
  engine.evaluateRules();
  ASSERT_EQ(events_->Dispatched().size(), 2u);
  EXPECT_EQ(events_->Dispatched()[1].Message, "Disk /srv is at 99.0% usage");
}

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
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(Snapshots(), after_stop);
  EXPECT_EQ(logs_.WithMsg("shutdown signal received, stopping").size(), 1u);
}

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
  NotificationRule r{1, "cpu", "cpu_usage", "80", "warning", true, "2026-01-02T03:04:05Z"};
  EXPECT_EQ(base::DumpJSON(r.ToJSON()),
            R"({"id":1,"name":"cpu","condition_type":"cpu_usage","condition_value":"80",)"
            R"("level":"warning","enabled":true,"created_at":"2026-01-02T03:04:05Z"})");
}

}  // namespace
}  // namespace qv::services
