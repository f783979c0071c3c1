// The node registry over a real migrated database, on a fake clock.
#include "cluster/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "../db/db_test_util.h"
#include "../test_support.h"
#include "base/clock.h"
#include "db/cluster_nodes.h"

namespace qv::cluster {
namespace {

using namespace std::chrono_literals;

// The two texts differ only in their body. They serve as identities to compare, not as
// certificates to decode.
const std::string kCert = "-----BEGIN CERTIFICATE-----\nA\n-----END CERTIFICATE-----\n";
const std::string kOtherCert = "-----BEGIN CERTIFICATE-----\nB\n-----END CERTIFICATE-----\n";

// A hasher that is cheap and visible; over 72 bytes it fails as bcrypt would.
std::expected<std::string, std::string> FakeHash(std::string_view key) {
  // Exactly 72 bytes still pass; 73 fail.
  if (key.size() > 72) return std::unexpected(std::string("too long"));
  return "hashed:" + std::string(key);
}

// The options point at db_ and clock_, so both must be declared before registry_. Being declared
// first, logs_ also covers the construction and destruction of the others.
class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() : registry_(Options()) {}

  // Separate from the constructor so that a test can build a second manager over the same database
  // and clock, as a restarted master would.
  ClusterManagerOptions Options() {
    return {.db = &db_.db(), .clock = &clock_, .hash_key = FakeHash};
  }

  // Registers a node whose id is "node-" plus the host name, with a 32-byte key and no system
  // information. The gtest ASSERT macros cannot be used in a function that returns a value, so a
  // failure is recorded and an empty node handed back.
  WorkerNode Enroll(const std::string& host, const std::string& cert = kCert) {
    auto node = registry_.EnrollWorker("node-" + host, host, host + ":8080", std::string(32, 'k'),
                                       "1.0", std::nullopt, cert);
    EXPECT_TRUE(node.has_value());
    return node.value_or(WorkerNode{});
  }

  // Only the CPU figure varies between tests; the memory figures are fixed filler.
  static std::shared_ptr<const WorkerMetrics> Cpu(double cpu) {
    auto m = std::make_shared<WorkerMetrics>();
    m->cpu_usage = cpu;
    m->mem_used_gb = 1;
    m->mem_total_gb = 4;
    return m;
  }

  testing::LogCapture logs_;
  db::testing::MigratedDB db_;
  base::FakeClock clock_;
  ClusterManager registry_;
};

// The numbers passed to Text follow the column order of the SELECT, so 3 is psk_hash. The visible
// "hashed:" prefix proves that the hasher's result was stored and not the bare key.
TEST_F(RegistryTest, EnrolmentWritesTheRowWithTheHashAndNeverTheKey) {
  Enroll("alpha");
  auto rows =
      db_.db().Query("SELECT id, hostname, address, psk_hash, role, status FROM cluster_nodes");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  const auto& r = rows->front();
  EXPECT_EQ(r.Text(0), "node-alpha");
  EXPECT_EQ(r.Text(2), "alpha:8080");
  EXPECT_EQ(r.Text(3), "hashed:" + std::string(32, 'k'));
  EXPECT_EQ(r.Text(4), "worker");
  EXPECT_EQ(r.Text(5), "online");
  EXPECT_EQ(logs_.Text().find(std::string(32, 'k')), std::string::npos);
}

// Dropping the table makes the write fail after the hash has succeeded. A node left in memory at
// that point would vanish at the next start, so memory must not run ahead of the database.
TEST_F(RegistryTest, AFailedWriteLeavesMemoryAlone) {
  ASSERT_TRUE(db_.db().Exec("DROP TABLE cluster_nodes").has_value());
  auto node =
      registry_.EnrollWorker("node-a", "a", "a:1", std::string(32, 'k'), "", std::nullopt, kCert);
  EXPECT_FALSE(node.has_value());
  EXPECT_TRUE(registry_.GetNodes().empty());
}

// At 73 bytes the key is one over the hasher's limit. The hasher's text must come back unchanged,
// and neither memory nor the table may hold the node.
TEST_F(RegistryTest, AHashingFailureIsReturnedAndNothingIsWritten) {
  auto node =
      registry_.EnrollWorker("node-a", "a", "a:1", std::string(73, 'k'), "", std::nullopt, kCert);
  ASSERT_FALSE(node.has_value());
  EXPECT_EQ(node.error(), "too long");
  EXPECT_TRUE(registry_.GetNodes().empty());
  EXPECT_EQ(db_.db().Query("SELECT id FROM cluster_nodes")->size(), 0u);
}

// Ids 0 to 15 fill the queue. The next one is refused and does not push out the oldest, which is
// why "0" is still first afterwards. An unknown node gives the same false as a full queue.
TEST_F(RegistryTest, SixteenCommandsWaitTheSeventeenthIsRefusedAndTheOldestComesFirst) {
  Enroll("a");
  for (int i = 0; i < 16; ++i) {
    EXPECT_TRUE(registry_.SendCommand("node-a", {std::to_string(i), "restart_service", {}})) << i;
  }
  EXPECT_FALSE(registry_.SendCommand("node-a", {"16", "restart_service", {}}));
  EXPECT_FALSE(registry_.SendCommand("node-unknown", {"x", "restart_service", {}}));
  auto first = registry_.GetPendingCommand("node-a", kCert);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->ID, "0");
  EXPECT_EQ(registry_.GetPendingCommand("node-a", kCert)->ID, "1");
}

// A heartbeat with another certificate is rejected and its metrics are dropped. Asking for a
// command with it must also leave c1 in the queue, or a stranger could use up commands meant for
// the real worker.
TEST_F(RegistryTest, AnotherCertificateNeitherCountsNorTakesCommands) {
  Enroll("a");
  ASSERT_TRUE(registry_.SendCommand("node-a", {"c1", "restart_service", {}}));
  EXPECT_FALSE(registry_.UpdateHeartbeat("node-a", kOtherCert, Cpu(50), {}));
  EXPECT_FALSE(registry_.GetPendingCommand("node-a", kOtherCert).has_value());
  EXPECT_EQ(registry_.GetNode("node-a")->Metrics, nullptr);
  // The registering certificate still gets its command.
  EXPECT_TRUE(registry_.UpdateHeartbeat("node-a", kCert, Cpu(50), {}));
  EXPECT_EQ(registry_.GetPendingCommand("node-a", kCert)->ID, "c1");
}

// Commands queued for the earlier registration must not reach the new one. Both registrations use
// the same certificate, so the empty result comes from the dropped queue and not from a mismatch.
TEST_F(RegistryTest, ReRegistrationDropsWaitingCommands) {
  Enroll("a");
  ASSERT_TRUE(registry_.SendCommand("node-a", {"c1", "restart_service", {}}));
  Enroll("a");
  EXPECT_FALSE(registry_.GetPendingCommand("node-a", kCert).has_value());
  EXPECT_EQ(registry_.GetNodes().size(), 1u);
}

// The limit is 30 seconds and the comparison is strict: at 30.0 s the node stays online, at 30.5 s
// it goes offline. MarkSilentOffline returns the number of nodes it changed, so a second call
// gives 0 and logs nothing more.
TEST_F(RegistryTest, SilenceOfExactlyThePeriodStaysOnlineAndJustPastItGoesOfflineOnce) {
  Enroll("a");
  clock_.Advance(30s);
  EXPECT_EQ(registry_.MarkSilentOffline(), 0);
  EXPECT_EQ(registry_.GetNode("node-a")->Status, "online");
  clock_.Advance(500ms);
  EXPECT_EQ(registry_.MarkSilentOffline(), 1);
  EXPECT_EQ(registry_.MarkSilentOffline(), 0);
  EXPECT_EQ(registry_.GetNode("node-a")->Status, "offline");
  EXPECT_EQ(logs_.WithMsg("cluster worker went offline").size(), 1u);
  // The change must reach the stored row as well as memory.
  EXPECT_EQ(db_.db().Query("SELECT status FROM cluster_nodes")->front().Text(0), "offline");
  // A heartbeat brings it back.
  EXPECT_TRUE(registry_.UpdateHeartbeat("node-a", kCert, nullptr, {}));
  EXPECT_EQ(registry_.GetNode("node-a")->Status, "online");
}

// The average runs over online nodes, and one without metrics counts as zero: (40 + 0) / 2 = 20.
// In the last case the offline node's 90 is left out, giving 40 / 1 = 40; including it would give
// 65.
TEST_F(RegistryTest, ClusterStatusCountsOnlyOnlineFigures) {
  struct Case {
    const char* name;
    // A null pointer stands for a heartbeat that carries no metrics.
    std::vector<std::pair<std::string, std::shared_ptr<const WorkerMetrics>>> beats;
    bool silence_first = false;  // enrol "old" and let it go offline with metrics
    double cpu_avg;
    int64_t online;
    int64_t offline;
  };
  const Case cases[] = {
      {"no nodes", {}, false, 0, 0, 0},
      {"one at 40 and one without metrics", {{"a", Cpu(40)}, {"b", nullptr}}, false, 20, 2, 0},
      {"an offline node's metrics stay out", {{"a", Cpu(40)}}, true, 40, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one registry, so nodes of the previous case are removed before the next is
    // counted.
    for (const auto& n : registry_.GetNodes())
      ASSERT_TRUE(registry_.RemoveWorker(n.ID).has_value());
    if (c.silence_first) {
      Enroll("old");
      registry_.UpdateHeartbeat("node-old", kCert, Cpu(90), {});
      // One second past the limit. This happens before the other nodes enrol, so only "old" has
      // been silent long enough.
      clock_.Advance(31s);
      registry_.MarkSilentOffline();
    }
    for (const auto& [host, m] : c.beats) {
      Enroll(host);
      registry_.UpdateHeartbeat("node-" + host, kCert, m, {});
    }
    const auto s = registry_.GetClusterStatus();
    EXPECT_EQ(s["total_nodes"], c.online + c.offline);
    EXPECT_EQ(s["online"], c.online);
    EXPECT_EQ(s["offline"], c.offline);
    EXPECT_DOUBLE_EQ(s["total_cpu_avg"].get<double>(), c.cpu_avg);
  }
}

// Removal is idempotent: an id that was never registered succeeds and is logged too, hence two log
// entries for one real node. After removal even the right certificate gets no heartbeat accepted.
TEST_F(RegistryTest, RemovingForgetsTheNodeAndAnUnknownIdStillSucceeds) {
  Enroll("a");
  EXPECT_TRUE(registry_.RemoveWorker("node-a").has_value());
  EXPECT_FALSE(registry_.GetNode("node-a").has_value());
  EXPECT_FALSE(registry_.UpdateHeartbeat("node-a", kCert, nullptr, {}));
  EXPECT_TRUE(registry_.RemoveWorker("node-never").has_value());
  EXPECT_EQ(logs_.WithMsg("cluster worker removed").size(), 2u);
  EXPECT_EQ(db_.db().Query("SELECT id FROM cluster_nodes")->size(), 0u);
}

// The three rows differ in last_heartbeat. A valid time is loaded, NULL causes the row to be
// skipped with one logged error, and unreadable text still loads but becomes the zero time of year
// 1. Hence two of the three nodes remain.
TEST_F(RegistryTest, LoadingSkipsRowsWithANullTimeAndMarksTheRestOffline) {
  ASSERT_TRUE(db_.db()
                  .Exec("INSERT INTO cluster_nodes (id, hostname, address, psk_hash, role, status, "
                        "last_heartbeat, enrolled_at) VALUES "
                        "('node-a', 'a', 'a:1', 'h', 'worker', 'online', "
                        "'2026-04-15T10:20:30+02:00', '2026-04-15T10:00:00+02:00'), "
                        "('node-b', 'b', 'b:1', 'h', 'worker', 'online', NULL, "
                        "'2026-04-15T10:00:00+02:00'), "
                        "('node-c', 'c', 'c:1', 'h', 'worker', 'online', 'garbage', "
                        "'2026-04-15T10:00:00Z')")
                  .has_value());
  // A second manager reads the rows through Init, while the fixture's own registry knows nothing
  // of them.
  ClusterManager loaded(Options());
  loaded.Init();
  auto nodes = loaded.GetNodes();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(logs_.WithMsg("Cluster: error scanning node row").size(), 1u);
  auto counted = logs_.WithMsg("cluster nodes loaded");
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(counted[0]["count"], 2);
  auto a = loaded.GetNode("node-a");
  ASSERT_TRUE(a.has_value());
  // The row says online, but a freshly started master has not heard from the worker, so the stored
  // status is not taken over.
  EXPECT_EQ(a->Status, "offline");
  EXPECT_EQ(a->Version, "");
  EXPECT_EQ(a->SystemInfo, nullptr);
  // The stored offset is kept; the time is not converted to UTC.
  EXPECT_EQ(a->ToJSON()["last_heartbeat"], "2026-04-15T10:20:30+02:00");
  EXPECT_EQ(loaded.GetNode("node-c")->ToJSON()["last_heartbeat"], "0001-01-01T00:00:00Z");
  // A loaded node has no registering certificate: only a new registration brings it back.
  EXPECT_FALSE(loaded.UpdateHeartbeat("node-a", "", nullptr, {}));
}

// Sixty-four digits are 32 bytes of data.
TEST(EnrollmentToken, IsSixtyFourLowerHexDigitsAndFreshEachTime) {
  auto a = ClusterManager::GenerateEnrollmentToken();
  auto b = ClusterManager::GenerateEnrollmentToken();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

// Each text is tried as a prefix of the other, so a comparison that stops at the shorter length
// would fail. Two empty keys do not match either; otherwise a master without a key would admit a
// worker that sends none.
TEST(ValidatePSK, MatchesOnlyAnEqualNonEmptyKey) {
  struct Case {
    const char* presented;
    const char* expected;
    bool ok;
  };
  const Case cases[] = {
      {"abc", "abc", true},   {"abc", "abd", false}, {"ab", "abc", false},
      {"abcd", "abc", false}, {"", "", false},       {"abc", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.presented) + " vs " + c.expected);
    EXPECT_EQ(ClusterManager::ValidatePSK(c.presented, c.expected), c.ok);
  }
}

}  // namespace
}  // namespace qv::cluster
