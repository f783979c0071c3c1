// Tests of the Redis client against a real redis-server started for each test on a free port:
// commands, the pool under many threads and when exhausted, closing, bad addresses, options
// from the environment, a peer hanging up mid-write, the start-up check, and AUTH. A few cases
// use a SessionStore as the client's consumer.
#include "db/redis_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "db/session_store.h"
#include "redis_test_util.h"

namespace qv::db {
namespace {

using namespace qv::db::testing;

// ---- the client ----

TEST_F(DbRedisTest, ClientCommandsAndExpiry) {
  auto c = Client();
  ASSERT_TRUE(c->Ping().has_value());
  ASSERT_TRUE(c->Set("k", "v", 30s).has_value());
  EXPECT_EQ(c->Get("k").value(), std::optional<std::string>("v"));
  auto pttl = c->Do({"PTTL", "k"});
  ASSERT_TRUE(pttl.has_value());
  // PTTL answers in milliseconds. A 30 s lifetime can show at most 30,000, and the lower limit
  // allows one second to pass since the Set.
  EXPECT_GT(pttl->integer, 29'000);
  EXPECT_LE(pttl->integer, 30'000);
  EXPECT_EQ(c->Del("k").value(), 1);
  EXPECT_EQ(c->Get("k").value(), std::nullopt);
  // Del answers how many keys it removed, so a second delete gives 0, just as a Get on a missing
  // key gives an empty optional rather than an error.
  EXPECT_EQ(c->Del("k").value(), 0);
  // Server errors come back as errors and leave the connection usable.
  auto bad = c->Do({"NOSUCHCOMMAND"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("redis: ERR")) << bad.error();
  EXPECT_TRUE(c->Ping().has_value());
  // The count of one shows that every command so far reused the same connection, including the
  // Ping after the error reply.
  EXPECT_EQ(c->OpenCount(), 1u);
  // Binary-safe values.
  const std::string bin("a\0b\r\nc", 6);
  // The value holds a zero byte and a CR LF pair, which also ends lines in the Redis protocol, so
  // it survives only if lengths are used and not terminators.
  ASSERT_TRUE(c->Set("bin", bin, 10s).has_value());
  EXPECT_EQ(c->Get("bin").value(), std::optional<std::string>(bin));
  // The default host form, a name, resolves too.
  RedisOptions by_name = server_.Options();
  by_name.addr = "localhost:" + server_.Addr().substr(server_.Addr().rfind(':') + 1);
  EXPECT_TRUE(RedisClient(by_name).Ping().has_value());
}

TEST_F(DbRedisTest, ManyThreadsShareThePool) {
  RedisOptions o = server_.Options();
  // Sixteen threads share four connections, so threads have to wait for one another instead of
  // each opening its own.
  o.pool_size = 4;
  auto c = std::make_shared<RedisClient>(o);
  SessionStore store(c);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (!store.RevokeToken(id, 60s)) ++failures;
        // The value_or folds an error into "no value", so a failed Get and a missing key both
        // count as a failure.
        if (!c->Get("blacklist:" + id, 1s).value_or(std::nullopt).has_value()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(c->OpenCount(), 4u);
}

TEST_F(DbRedisTest, ExhaustedPoolWaitsNoLongerThanTheDeadline) {
  RedisOptions o = server_.Options();
  o.pool_size = 1;
  // Kept above the holder's 1500 ms so that the read timeout is not the shorter limit on its wait.
  o.read_timeout = 3s;
  auto c = std::make_shared<RedisClient>(o);
  ASSERT_TRUE(c->Ping().has_value());
  server_.Pause();
  std::thread holder([&] { (void)c->Get("x", 1500ms); });  // holds the only connection
  // Gives the holder time to take the one connection. The timed call then starts at about 200 ms
  // and gives up at about 300 ms, long before the holder lets go.
  std::this_thread::sleep_for(200ms);
  Steady::duration took{};
  auto r = Timed([&] { return c->Get("x", 100ms); }, took);
  // Joining before the server resumes makes sure that the holder's command really times out
  // instead of being answered late.
  holder.join();
  server_.Resume();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "redis: connection pool timeout");
  EXPECT_LT(took, kGenerous);
  EXPECT_TRUE(c->Ping().has_value());  // the timed-out connection was replaced
}

TEST_F(DbRedisTest, CloseEndsTheClient) {
  auto c = Client();
  ASSERT_TRUE(c->Ping().has_value());
  ASSERT_TRUE(c->Close().has_value());
  // Closing twice is allowed, and the second call also reports success.
  ASSERT_TRUE(c->Close().has_value());
  EXPECT_EQ(c->OpenCount(), 0u);
  EXPECT_EQ(c->Ping().error(), "redis: client is closed");
  SessionStore store(c);
  // The error speaks of Redis only: the revocation is already held in memory, as the next check
  // shows.
  EXPECT_FALSE(store.RevokeToken("jti", 60s).has_value());
  EXPECT_TRUE(store.IsTokenRevoked("jti"));  // memory still answers
}

TEST(DbRedisClientTest, UnreachableOrMalformedAddresses) {
  struct Row {
    std::string name;
    std::string addr;
    std::string want_part;
  };
  // The first row has a valid address and fails when dialling; the others are rejected as
  // addresses. Port 70000 is above the highest possible port, 65535.
  const std::vector<Row> rows = {
      {"nothing listening", "127.0.0.1:" + std::to_string(FreePort()), "dial 127.0.0.1:"},
      {"no port", "localhost", "invalid address \"localhost\""},
      {"port out of range", "127.0.0.1:70000", "invalid address"},
      {"port not a number", "127.0.0.1:63x9", "invalid address"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RedisOptions o;
    o.addr = row.addr;
    RedisClient c(o);
    auto r = c.Ping(2s);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find(row.want_part), std::string::npos) << r.error();
    EXPECT_EQ(c.OpenCount(), 0u);
  }
}

TEST(DbRedisClientTest, OptionsFromEnvironment) {
  ::setenv("REDIS_ADDR", "", 1);
  ::setenv("REDIS_PASSWORD", "", 1);
  // Variables that are set but empty count as unset, so the default address applies.
  RedisOptions o = RedisOptionsFromEnv();
  EXPECT_EQ(o.addr, "localhost:6379");
  EXPECT_EQ(o.password, "");
  EXPECT_EQ(o.pool_size, 100u);
  EXPECT_EQ(o.min_idle, 10u);
  EXPECT_EQ(o.connect_timeout, 2s);
  EXPECT_EQ(o.read_timeout, 500ms);
  EXPECT_EQ(o.write_timeout, 500ms);
  ::setenv("REDIS_ADDR", "10.0.0.5:6380", 1);
  ::setenv("REDIS_PASSWORD", "pw", 1);
  // The second call sees the new values, so the environment is read on each call and not
  // remembered.
  o = RedisOptionsFromEnv();
  EXPECT_EQ(o.addr, "10.0.0.5:6380");
  EXPECT_EQ(o.password, "pw");
  ::unsetenv("REDIS_ADDR");
  ::unsetenv("REDIS_PASSWORD");
}

// A peer that hangs up while a large command is being written must not raise SIGPIPE, even when
// the process has not ignored it (the test keeps the default action, which would end it).
TEST(DbRedisClientTest, PeerHangingUpDuringAWriteDoesNotRaiseSigpipe) {
  struct sigaction old {};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, &old);

  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  // The port stays 0, which lets the kernel choose a free one; getsockname then reads it back for
  // the client's address.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread peer([lfd] {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) return;
    char buf[65536];
    (void)::recv(fd, buf, sizeof(buf), 0);
    ::shutdown(fd, SHUT_WR);  // FIN first, then close with unread data: the writer gets EPIPE
    std::this_thread::sleep_for(100ms);
    ::close(fd);
  });

  RedisOptions o;
  o.addr = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // Long enough that the write fails because the peer hung up and not because time ran out.
  o.write_timeout = 10s;
  RedisClient c(o);
  // 64 << 20 is 67,108,864 bytes. The peer reads at most 65,536 of them, so the client is still
  // writing when the socket closes.
  auto r = c.Set("big", std::string(64 << 20, 'x'), 10s);
  peer.join();
  ::close(lfd);
  EXPECT_FALSE(r.has_value());
  // An unblocked SIGPIPE would have ended the process by now. This check also catches one that was
  // blocked during the write and left pending.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  ::sigaction(SIGPIPE, &old, nullptr);
}

// ---- start-up ----

TEST_F(DbRedisTest, ConnectRedisLogsAndFillsIdleConnections) {
  Logs logs;
  auto c = ConnectRedis(server_.Options());
  ASSERT_NE(c, nullptr);
  EXPECT_NE(logs.Text().find("Redis connected successfully."), std::string::npos);
  // The ten idle connections match the default min_idle and are already open when ConnectRedis
  // returns.
  EXPECT_EQ(c->IdleCount(), 10u);
}

TEST(DbRedisClientTest, ConnectRedisWithoutAServerWarnsAndKeepsNoClient) {
  Logs logs;
  RedisOptions o;
  o.addr = "127.0.0.1:" + std::to_string(FreePort());
  EXPECT_EQ(ConnectRedis(o), nullptr);
  std::string text = logs.Text();
  EXPECT_NE(text.find("Redis unavailable, falling back to in-memory JWT blacklist"),
            std::string::npos);
  EXPECT_NE(text.find("error="), std::string::npos) << text;
}

// ---- password-protected server ----

TEST(DbRedisAuthTest, PasswordIsSentAndNeverEchoed) {
  RedisServer server("s3cret-pw");
  ASSERT_TRUE(server.Running());

  RedisClient good(server.Options("s3cret-pw"));
  ASSERT_TRUE(good.Ping().has_value());
  // The client lives on the stack, so the shared pointer gets a deleter that does nothing; a
  // normal one would delete the object a second time.
  SessionStore store(std::shared_ptr<RedisClient>(&good, [](RedisClient*) {}));
  ASSERT_TRUE(store.RevokeToken("jti-auth", 60s).has_value());
  EXPECT_EQ(good.Get("blacklist:jti-auth").value(), std::optional<std::string>("true"));

  RedisClient none(server.Options(""));
  auto r = none.Ping();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("NOAUTH"), std::string::npos) << r.error();

  RedisClient wrong(server.Options("not-the-password"));
  r = wrong.Ping();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("AUTH failed"), std::string::npos) << r.error();
  EXPECT_EQ(r.error().find("not-the-password"), std::string::npos);
  // A connection that fails to authenticate must not stay open or count towards the pool.
  EXPECT_EQ(wrong.OpenCount(), 0u);

  Logs logs;
  EXPECT_EQ(ConnectRedis(server.Options("not-the-password")), nullptr);
  EXPECT_NE(logs.Text().find("Redis unavailable"), std::string::npos);
  EXPECT_EQ(logs.Text().find("not-the-password"), std::string::npos);
}

}  // namespace
}  // namespace qv::db
