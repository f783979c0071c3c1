// The master's decisions on registrations, pings, metrics queries and commands, without a
// network; and the TLS files it refuses to start with.
#include "cluster/grpc_server.h"

#include <gtest/gtest.h>

#include <string>

#include "../db/db_test_util.h"
#include "../test_support.h"
#include "api/auth/password.h"
#include "base/clock.h"
#include "cluster/tls_files.h"

namespace qv::cluster {
namespace {

// At 32 characters this is the shortest key that registration accepts; the table below shows 31
// being refused.
const std::string kKey(32, 'k');
// Plain text is enough here, since these tests need only a value that later pings can match or
// fail to match.
const std::string kCert = "pem-of-worker-a";

// Adapts the password hasher to the registry's callback by turning its error code into text. That
// text reaches the worker in the refusal for an overlong key, so the 73-byte row below depends on
// it.
std::expected<std::string, std::string> RealHash(std::string_view key) {
  auto h = api::HashPassword(key, 4);  // the real facility, at its cheapest cost
  if (!h) return std::unexpected(std::string(api::PasswordHashErrorText(h.error())));
  return *h;
}

// Member order matters: registry_ takes pointers to the database and the clock, so both must be
// declared before it. Destruction runs in reverse, so the registry goes first and logs_ captures
// until the end.
class ServerLogicTest : public ::testing::Test {
 protected:
  ServerLogicTest() : registry_({.db = &db_.db(), .clock = &clock_, .hash_key = RealHash}) {}

  // An empty host name also empties the address, so that such a request does not carry a bare
  // ":8080".
  pb::RegisterRequest Request(const std::string& host, const std::string& psk) {
    pb::RegisterRequest r;
    r.set_hostname(host);
    r.set_address(host.empty() ? "" : host + ":8080");
    r.set_psk(psk);
    r.set_version("1.2.3");
    return r;
  }

  testing::LogCapture logs_;
  db::testing::MigratedDB db_;
  base::FakeClock clock_;
  ClusterManager registry_;
};

// The rows pin the order of the checks. A 31-byte key is refused for its length although it equals
// the master's, and a 73-byte key passes the comparison but then fails in hashing, which stops at
// 72 bytes. A wrong key and a master without a key give the same message, so the worker cannot
// tell them apart.
TEST_F(ServerLogicTest, KeyTable) {
  struct Case {
    const char* name;
    std::string host;
    std::string presented;
    std::string master;
    bool accepted;
    std::string message;
  };
  const std::string long_key(73, 'k');
  const Case cases[] = {
      {"empty host name", "", kKey, kKey, false, "hostname, address, and psk are required"},
      {"empty key", "a", "", kKey, false, "hostname, address, and psk are required"},
      {"31 bytes", "a", std::string(31, 'k'), std::string(31, 'k'), false,
       "psk must be at least 32 characters for adequate security"},
      {"wrong key", "a", std::string(32, 'x'), kKey, false, "pre-shared key not accepted"},
      {"master has no key", "a", kKey, "", false, "pre-shared key not accepted"},
      {"73 bytes, correct", "a", long_key, long_key, false,
       "enrollment failed: password is longer than 72 bytes"},
      {"32 bytes, correct", "a", kKey, kKey, true, "welcome to the cluster"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto resp = HandleRegister(registry_, Request(c.host, c.presented), c.master, kCert);
    EXPECT_EQ(resp.accepted(), c.accepted);
    EXPECT_EQ(resp.message(), c.message);
    // The id is derived from the host name, "a" giving "node-a", and a refusal leaves it empty.
    EXPECT_EQ(resp.node_id(), c.accepted ? "node-" + c.host : "");
  }
  // All rows share one registry, so a single node proves that no refused attempt left anything
  // behind.
  EXPECT_EQ(registry_.GetNodes().size(), 1u);
  // Searching for 32 letters also finds the 73-letter key, which contains them.
  EXPECT_EQ(logs_.Text().find(kKey), std::string::npos);
}

// Registering again under the same host name replaces the entry instead of adding one. The new
// request is taken as a whole: because it carries no system information, the earlier 8 cores are
// cleared and not kept.
TEST_F(ServerLogicTest, SameHostNameSameIdAndSystemInfoIsOptional) {
  auto req = Request("a", kKey);
  req.mutable_system_info()->set_os("linux");
  req.mutable_system_info()->set_cpu_cores(8);
  ASSERT_TRUE(HandleRegister(registry_, req, kKey, kCert).accepted());
  EXPECT_EQ(registry_.GetNode("node-a")->SystemInfo->cpu_cores, 8);
  ASSERT_TRUE(HandleRegister(registry_, Request("a", kKey), kKey, kCert).accepted());
  EXPECT_EQ(registry_.GetNodes().size(), 1u);
  EXPECT_EQ(registry_.GetNode("node-a")->SystemInfo, nullptr);
}

// Commands travel in two steps: HandleExecuteCommand puts them in the node's queue, and each later
// ping takes one out in its pong. Two commands therefore need two pings, and a third finds
// nothing.
TEST_F(ServerLogicTest, PingsDeliverOneCommandEachOldestFirst) {
  ASSERT_TRUE(HandleRegister(registry_, Request("a", kKey), kKey, kCert).accepted());
  for (const char* id : {"c1", "c2"}) {
    pb::CommandRequest cmd;
    cmd.set_node_id("node-a");
    cmd.set_command_id(id);
    cmd.set_type("restart_service");
    (*cmd.mutable_params())["service"] = "nginx";
    // Success here means only that the command was queued; the worker has not run it yet.
    const auto resp = HandleExecuteCommand(registry_, cmd);
    EXPECT_TRUE(resp.success());
    EXPECT_EQ(resp.output(), "command queued for delivery");
    EXPECT_EQ(resp.command_id(), id);
  }
  pb::HeartbeatPing ping;
  ping.set_node_id("node-a");
  ping.set_timestamp(1234);
  ping.mutable_metrics()->set_cpu_usage(12.5);
  ping.mutable_metrics()->add_load_average(0.5);
  // The pong repeats the ping's own timestamp, not the master's clock.
  const auto first = HandlePing(registry_, ping, kCert);
  EXPECT_EQ(first.timestamp(), 1234);
  EXPECT_TRUE(first.acknowledged());
  EXPECT_EQ(first.command().id(), "c1");
  EXPECT_EQ(first.command().params().at("service"), "nginx");
  EXPECT_EQ(HandlePing(registry_, ping, kCert).command().id(), "c2");
  // Presence of the field is checked, because an absent command would still read as one with an
  // empty id.
  EXPECT_FALSE(HandlePing(registry_, ping, kCert).has_command());
  EXPECT_DOUBLE_EQ(registry_.GetNode("node-a")->Metrics->cpu_usage, 12.5);
}

// A ping from an unknown node and one with the wrong certificate get the same acknowledged pong,
// so the sender learns nothing about which ids exist. A command is queued first; without it, the
// missing command in the pong would prove nothing.
TEST_F(ServerLogicTest, UnknownNodesAndForeignCertificatesGetABarePong) {
  ASSERT_TRUE(HandleRegister(registry_, Request("a", kKey), kKey, kCert).accepted());
  pb::CommandRequest cmd;
  cmd.set_node_id("node-a");
  cmd.set_command_id("c1");
  ASSERT_TRUE(HandleExecuteCommand(registry_, cmd).success());
  struct Case {
    const char* name;
    std::string node;
    std::string cert;
  };
  const Case cases[] = {{"unknown id", "node-zz", kCert}, {"other certificate", "node-a", "pem-b"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::HeartbeatPing ping;
    ping.set_node_id(c.node);
    ping.mutable_metrics()->set_cpu_usage(99);
    const auto pong = HandlePing(registry_, ping, c.cert);
    EXPECT_TRUE(pong.acknowledged());
    EXPECT_FALSE(pong.has_command());
  }
  // The 99 percent reading sent with the wrong certificate must not be stored.
  EXPECT_EQ(registry_.GetNode("node-a")->Metrics, nullptr);
}

// A registered node that has not pinged and an unknown node are answered alike, with only the id
// filled in. A command for an unknown node shares its error text with a full queue.
TEST_F(ServerLogicTest, MetricsQueryAndCommandForUnknownNodes) {
  ASSERT_TRUE(HandleRegister(registry_, Request("a", kKey), kKey, kCert).accepted());
  for (const char* id : {"node-a", "node-zz"}) {
    SCOPED_TRACE(id);
    pb::MetricsRequest req;
    req.set_node_id(id);
    const auto resp = HandleGetMetrics(registry_, req);
    pb::MetricsResponse only_id;
    only_id.set_node_id(id);
    // Comparing serialized bytes checks all fields at once, including whether optional ones are
    // present.
    EXPECT_EQ(resp.SerializeAsString(), only_id.SerializeAsString());
  }
  pb::CommandRequest cmd;
  cmd.set_node_id("node-zz");
  cmd.set_command_id("c9");
  const auto resp = HandleExecuteCommand(registry_, cmd);
  EXPECT_FALSE(resp.success());
  EXPECT_EQ(resp.error(), "worker not found or command queue full");
}

// Each row fails one step further on. In the second row the CA file is no PEM either, yet the
// error names the key pair, which shows that the key pair is loaded before the CA file is judged.
TEST(ServerTLS, RefusesMissingOrUnusableFiles) {
  testing::LogCapture logs;
  testing::TempDir dir("grpc-tls");
  const std::string not_pem = dir.Write("not.pem", "hello\n");
  const std::string missing = dir.File("missing.pem");
  base::FakeClock clock;
  db::testing::MigratedDB db;
  ClusterManager registry({.db = &db.db(), .clock = &clock, .hash_key = RealHash});
  struct Case {
    const char* name;
    GRPCServerSettings settings;
    // Only the start is compared, since the full message may go on with a temporary path or a
    // system error.
    std::string starts_with;
  };
  auto files = [](std::string ca, std::string cert, std::string key) {
    GRPCServerSettings s;
    s.ca_cert = std::move(ca);
    s.server_cert = std::move(cert);
    s.server_key = std::move(key);
    return s;
  };
  const Case cases[] = {
      {"unset", files("", not_pem, not_pem),
       "CLUSTER_CA_CERT, CLUSTER_SERVER_CERT, and CLUSTER_SERVER_KEY must be set"},
      {"missing key pair", files(not_pem, missing, missing),
       "failed to load TLS config: load server key pair: open "},
      {"not PEM", files(not_pem, not_pem, not_pem),
       "failed to load TLS config: load server key pair: no PEM certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = NewGRPCServer(registry, c.settings);
    ASSERT_FALSE(server.has_value());
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(server.error().rfind(c.starts_with, 0), 0u) << server.error();
  }
}

// The unreadable flag separates a file that could not be read from one that was read but holds no
// certificate. The messages alone would force callers to compare text.
TEST(CAFile, WithoutACertificateIsNotUnreadable) {
  testing::TempDir dir("ca-file");
  auto none = LoadCAFile(dir.Write("ca.pem", "no certificate here\n"));
  ASSERT_FALSE(none.has_value());
  EXPECT_FALSE(none.error().unreadable);
  EXPECT_EQ(none.error().message, "failed to parse CA certificate");
  auto missing = LoadCAFile(dir.File("absent.pem"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().unreadable);
}

}  // namespace
}  // namespace qv::cluster
