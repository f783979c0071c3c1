// Tests of the Redis client and the revocation and pending two-factor stores against a real
// redis-server started for each test on a free port (no persistence), plus a few memory-only
// and fake-peer cases.
#include "db/redis.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../test_support.h"
#include "crypto/secrets.h"
#include "base/clock.h"
#include "logging/logger.h"

// Exercises the Redis client and the SessionStore built on it against real server processes.
// RedisServer finds a port, spawns redis-server and waits for an answer; DbRedisTest owns one
// server per test, and each Client() call makes a separate pool. SessionStore keeps entries in its
// own memory and in Redis, so tests use a second store to force a read through Redis, or a null
// client to leave Redis out. Fake clocks move only the memory side, while Redis expires keys in
// real time.
extern char** environ;

namespace qv::db {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// A bound no healthy call comes near; only a hang would pass it.
constexpr auto kGenerous = 5s;

// Binds to port 0 so that the kernel picks a free port, reads the number back and closes the
// socket. The port is free only at that moment; another process can take it before the server
// binds, which is why RedisServer tries more than once.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// RedisServer runs /usr/bin/redis-server in a temporary directory for the life of the object.
class RedisServer {
 public:
  explicit RedisServer(std::string password = "") : password_(std::move(password)) {
    // Each attempt asks for a new port and stops as soon as Start leaves a positive pid. After
    // five failures Running() is false and SetUp ends the test.
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) Start(FreePort());
  }
  ~RedisServer() { Kill(); }

  bool Running() const { return pid_ > 0; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  void Kill() {
    // Makes a repeated Kill harmless. It also matters because pid_ is -1 when no server runs, and
    // kill with -1 signals every process the user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Restart kills the server and starts a fresh one on the same port.
  void Restart() {
    // Kill waits until the old process has ended, so the new server can bind to the same port.
    Kill();
    Start(port_);
  }
  // A stopped process keeps its sockets, and the kernel still accepts connections and data for it.
  // Clients therefore see silence and time out, whereas after Kill they are refused at once.
  void Pause() { ::kill(pid_, SIGSTOP); }
  void Resume() { ::kill(pid_, SIGCONT); }

  RedisOptions Options(std::string password) const {
    RedisOptions o;
    o.addr = Addr();
    o.password = std::move(password);
    return o;
  }
  RedisOptions Options() const { return Options(password_); }

 private:
  void Start(int port) {
    port_ = port;
    // With snapshots and the append-only file both off, a restarted server comes up empty.
    std::vector<std::string> args = {"/usr/bin/redis-server",
                                     "--port",
                                     std::to_string(port_),
                                     "--bind",
                                     "127.0.0.1",
                                     "--save",
                                     "",
                                     "--appendonly",
                                     "no",
                                     "--dir",
                                     dir_.path(),
                                     "--logfile",
                                     dir_.File("redis.log")};
    if (!password_.empty()) {
      args.push_back("--requirepass");
      args.push_back(password_);
    }
    // argv points into the strings of args, so args must not change or go away before the spawn.
    // The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns an error number, not -1. On failure pid_ stays non-positive and the
    // constructor moves on to another port.
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return;
    pid_ = pid;
    // Ready once it answers (NOAUTH counts as an answer).
    RedisOptions probe = Options(password_);
    // The probe needs a single connection, so it asks for no idle ones.
    probe.min_idle = 0;
    // Each round takes at most a 200 ms ping and a 25 ms pause, so 200 rounds give up after about
    // 45 s. A refused connection fails quickly, which makes the usual wait much shorter.
    for (int i = 0; i < 200; ++i) {
      RedisClient c(probe);
      auto r = c.Ping(200ms);
      if (r || r.error().find("NOAUTH") != std::string::npos) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) break;  // port taken: try another
      std::this_thread::sleep_for(25ms);
    }
    Kill();
  }

  std::string password_;
  // The destructor's body kills the server before the members are destroyed, so the directory
  // object outlives the process that uses it.
  qv::testing::TempDir dir_{"redis"};
  int port_ = 0;
  // Positive while a server process is held and -1 otherwise; Running, Kill and the constructor's
  // loop all depend on this.
  pid_t pid_ = -1;
};

using qv::testing::LogCapture;

// A codec that seals with a test key, so the tests do not depend on the process key.
SessionStoreOptions SealedWith(const crypto::SecretCipher& cipher,
                               const base::Clock* clock = nullptr) {
  SessionStoreOptions o;
  o.clock = clock;
  // Both lambdas hold the cipher by reference, so it has to outlive every store built from these
  // options. The fixture's cipher_ does, being a member.
  o.seal = [&cipher](std::string_view s) -> std::expected<std::string, std::string> {
    auto r = cipher.Encrypt(s);
    // The cipher reports an error object while the store expects a plain string, so only the
    // message is passed on.
    if (!r) return std::unexpected(r.error().message);
    return *r;
  };
  o.open = [&cipher](std::string_view s) -> std::expected<std::string, std::string> {
    auto r = cipher.Decrypt(s);
    if (!r) return std::unexpected(r.error().message);
    return *r;
  };
  return o;
}

// Calls f once, hands back its result and stores the elapsed time in `took`. The result is kept in
// a variable, so f must return something; a call without a result has to be wrapped to return a
// dummy value.
template <typename F>
auto Timed(F&& f, Steady::duration& took) {
  auto start = Steady::now();
  auto result = f();
  took = Steady::now() - start;
  return result;
}

class DbRedisTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes the test framework skip the test body, so no test runs against
  // a missing server.
  void SetUp() override { ASSERT_TRUE(server_.Running()) << "redis-server did not start"; }

  // Every call opens a separate pool, so two stores given their own Client() share nothing but the
  // server.
  std::shared_ptr<RedisClient> Client() { return std::make_shared<RedisClient>(server_.Options()); }

  RedisServer server_;
  // A fixed key of 32 bytes. Stores that are meant to read each other's secrets must be built with
  // this same cipher.
  crypto::SecretCipher cipher_{std::string(32, 'r')};
};

// ---- the client ----

TEST_F(DbRedisTest, ClientCommandsAndExpiry) {
  auto c = Client();
  ASSERT_TRUE(c->Ping().has_value());
  ASSERT_TRUE(c->Set("k", "v", 30s).has_value());
  EXPECT_EQ(c->Get("k").value(), std::optional<std::string>("v"));
  auto pttl = c->Do({"PTTL", "k"});
  ASSERT_TRUE(pttl.has_value());
  // The reply is in milliseconds, and the range leaves one second between storing the key and
  // asking.
  EXPECT_GT(pttl->integer, 29'000);
  EXPECT_LE(pttl->integer, 30'000);
  EXPECT_EQ(c->Del("k").value(), 1);
  EXPECT_EQ(c->Get("k").value(), std::nullopt);
  EXPECT_EQ(c->Del("k").value(), 0);
  // Server errors come back as errors and leave the connection usable.
  auto bad = c->Do({"NOSUCHCOMMAND"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("redis: ERR")) << bad.error();
  EXPECT_TRUE(c->Ping().has_value());
  // An error reply must not cost the connection: still one open after the bad command and the
  // Ping.
  EXPECT_EQ(c->OpenCount(), 1u);
  // Binary-safe values.
  const std::string bin("a\0b\r\nc", 6);
  ASSERT_TRUE(c->Set("bin", bin, 10s).has_value());
  EXPECT_EQ(c->Get("bin").value(), std::optional<std::string>(bin));
  // The default host form, a name, resolves too.
  RedisOptions by_name = server_.Options();
  // Keeps the server's port, the part after the last colon, and swaps only the host.
  by_name.addr = "localhost:" + server_.Addr().substr(server_.Addr().rfind(':') + 1);
  EXPECT_TRUE(RedisClient(by_name).Ping().has_value());
}

TEST_F(DbRedisTest, ManyThreadsShareThePool) {
  RedisOptions o = server_.Options();
  o.pool_size = 4;
  auto c = std::make_shared<RedisClient>(o);
  SessionStore store(c);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Each id is unique, 640 in all, so a thread can find only the key that it wrote itself.
        std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (!store.RevokeToken(id, 60s)) ++failures;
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
  // Must exceed the holder's 1500 ms; a shorter read timeout would free the connection earlier
  // than planned.
  o.read_timeout = 3s;
  auto c = std::make_shared<RedisClient>(o);
  ASSERT_TRUE(c->Ping().has_value());
  server_.Pause();
  std::thread holder([&] { (void)c->Get("x", 1500ms); });  // holds the only connection
  // Without this pause the timed call could take the only connection first and fail with a read
  // timeout instead of the pool error.
  std::this_thread::sleep_for(200ms);
  Steady::duration took{};
  auto r = Timed([&] { return c->Get("x", 100ms); }, took);
  // The server stays paused until the holder has given up, so its connection ends by timeout and
  // has to be replaced.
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
  ASSERT_TRUE(c->Close().has_value());
  EXPECT_EQ(c->OpenCount(), 0u);
  EXPECT_EQ(c->Ping().error(), "redis: client is closed");
  SessionStore store(c);
  // Reports that Redis could not be written, although the revocation itself holds in this process.
  EXPECT_FALSE(store.RevokeToken("jti", 60s).has_value());
  EXPECT_TRUE(store.IsTokenRevoked("jti"));  // memory still answers
}

TEST(DbRedisClientTest, UnreachableOrMalformedAddresses) {
  struct Row {
    std::string name;
    std::string addr;
    std::string want_part;
  };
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
    // Only part of the message is compared, since the rest can carry a random port or the system's
    // own wording.
    EXPECT_NE(r.error().find(row.want_part), std::string::npos) << r.error();
    EXPECT_EQ(c.OpenCount(), 0u);
  }
}

TEST(DbRedisClientTest, OptionsFromEnvironment) {
  ::setenv("REDIS_ADDR", "", 1);
  ::setenv("REDIS_PASSWORD", "", 1);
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
  // The port field stays 0 from the initializer, so the kernel assigns one that getsockname reads
  // back.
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
  // Long enough not to end the write before the peer closes.
  o.write_timeout = 10s;
  RedisClient c(o);
  // The command is 64 MiB and the peer takes at most 64 KiB of it, so the hang-up comes in the
  // middle of the write.
  auto r = c.Set("big", std::string(64 << 20, 'x'), 10s);
  peer.join();
  ::close(lfd);
  EXPECT_FALSE(r.has_value());
  // Catches a signal that was blocked and left waiting; one delivered normally would already have
  // ended the process.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  ::sigaction(SIGPIPE, &old, nullptr);
}

// ---- start-up ----

TEST_F(DbRedisTest, ConnectRedisLogsAndFillsIdleConnections) {
  LogCapture logs(/*json=*/false);
  auto c = ConnectRedis(server_.Options());
  ASSERT_NE(c, nullptr);
  EXPECT_NE(logs.Text().find("Redis connected successfully."), std::string::npos);
  EXPECT_EQ(c->IdleCount(), 10u);
}

TEST(DbRedisClientTest, ConnectRedisWithoutAServerWarnsAndKeepsNoClient) {
  LogCapture logs(/*json=*/false);
  RedisOptions o;
  o.addr = "127.0.0.1:" + std::to_string(FreePort());
  // Start-up carries on with a null client, and a SessionStore accepts null and then works from
  // memory alone.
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
  // The empty deleter leaves ownership with the local `good`, which is declared first and so
  // outlives the store.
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
  // The error text ends up in the log, as the ConnectRedis case below shows, so it must not carry
  // the password.
  EXPECT_EQ(r.error().find("not-the-password"), std::string::npos);
  EXPECT_EQ(wrong.OpenCount(), 0u);

  LogCapture logs(/*json=*/false);
  EXPECT_EQ(ConnectRedis(server.Options("not-the-password")), nullptr);
  EXPECT_NE(logs.Text().find("Redis unavailable"), std::string::npos);
  EXPECT_EQ(logs.Text().find("not-the-password"), std::string::npos);
}

// ---- revocation list ----

TEST_F(DbRedisTest, RevokedTokenIsStoredWithItsLifetime) {
  auto c = Client();
  SessionStore store(c);
  EXPECT_FALSE(store.IsTokenRevoked("jti-1"));
  ASSERT_TRUE(store.RevokeToken("jti-1", 900s).has_value());
  EXPECT_TRUE(store.IsTokenRevoked("jti-1"));
  EXPECT_FALSE(store.IsTokenRevoked("jti-2"));
  EXPECT_EQ(c->Get("blacklist:jti-1").value(), std::optional<std::string>("true"));
  auto ttl = c->Do({"TTL", "blacklist:jti-1"});
  ASSERT_TRUE(ttl.has_value());
  // TTL answers in whole seconds; the range allows two seconds of delay on a 900 s lifetime.
  EXPECT_GE(ttl->integer, 898);
  EXPECT_LE(ttl->integer, 900);
}

TEST_F(DbRedisTest, InstancesSharingRedisSeeEachOthersRevocations) {
  SessionStore a(Client());
  SessionStore b(Client());
  ASSERT_TRUE(a.RevokeToken("shared-jti", 120s).has_value());
  // b has nothing in its own memory, so the positive answer that follows can come only from Redis.
  EXPECT_EQ(b.LocalBlacklistSize(), 0u);
  EXPECT_TRUE(b.IsTokenRevoked("shared-jti"));
  EXPECT_FALSE(b.IsTokenRevoked("other-jti"));
}

TEST_F(DbRedisTest, NonPositiveLifetimeWritesNoEndlessKey) {
  auto c = Client();
  SessionStore store(c);
  ASSERT_TRUE(store.RevokeToken("expired-jti", 0s).has_value());
  EXPECT_EQ(c->Get("blacklist:expired-jti").value(), std::nullopt);
  // Redis answers -2 for a missing key and -1 for a key without expiry, so this check also rules
  // out a key that would stay for good.
  EXPECT_EQ(c->Do({"TTL", "blacklist:expired-jti"})->integer, -2);  // no key at all
}

TEST(DbRedisMemoryTest, RevocationEndsWithTheTokenLifetime) {
  base::FakeClock clock;
  SessionStoreOptions o;
  o.clock = &clock;
  // With a null client the fake clock alone decides expiry, so 900 s pass without waiting.
  SessionStore store(nullptr, o);
  ASSERT_TRUE(store.RevokeToken("jti", 900s).has_value());
  EXPECT_TRUE(store.IsTokenRevoked("jti"));
  clock.Advance(900s);
  // An entry counts until the clock is past its expiry: at 900 s the token is still revoked, at
  // 901 s no longer.
  EXPECT_TRUE(store.IsTokenRevoked("jti"));  // still the expiry second
  clock.Advance(1s);
  EXPECT_FALSE(store.IsTokenRevoked("jti"));
  EXPECT_EQ(store.LocalBlacklistSize(), 0u);  // the lookup removed it

  ASSERT_TRUE(store.RevokeToken("again", 10s).has_value());
  ASSERT_TRUE(store.RevokeToken("again", 100s).has_value());  // replaces the earlier entry
  // At 50 s the first entry of 10 s would have ended, so a positive answer shows that the 100 s
  // lifetime took its place.
  clock.Advance(50s);
  EXPECT_TRUE(store.IsTokenRevoked("again"));
}

TEST(DbRedisMemoryTest, SweepRemovesOnlyExpiredRevocations) {
  base::FakeClock clock;
  SessionStoreOptions o;
  o.clock = &clock;
  SessionStore store(nullptr, o);
  ASSERT_TRUE(store.RevokeToken("short", 10s).has_value());
  ASSERT_TRUE(store.RevokeToken("long", 1000s).has_value());
  clock.Advance(10s);
  EXPECT_EQ(store.SweepExpired(), 0u);  // expiry second itself is kept
  clock.Advance(1s);
  // The sweep answers how many entries it removed: "short" ended at 10 s and the clock is at 11 s,
  // while "long" has 989 s left.
  EXPECT_EQ(store.SweepExpired(), 1u);
  EXPECT_EQ(store.LocalBlacklistSize(), 1u);
  EXPECT_TRUE(store.IsTokenRevoked("long"));
}

TEST(DbRedisMemoryTest, SweeperThreadRunsAndStops) {
  base::FakeClock clock;
  SessionStoreOptions o;
  o.clock = &clock;
  o.sweep_period = 5ms;
  SessionStore store(nullptr, o);
  ASSERT_TRUE(store.RevokeToken("gone", 1s).has_value());
  // The entry expires before the sweeper starts, so any sweep can remove it. Expiry follows the
  // fake clock, but the 5 ms period passes in real time.
  clock.Advance(5s);
  store.StartSweeper();
  store.StartSweeper();  // a second start does nothing
  // Polls the size and not IsTokenRevoked, because a lookup removes an expired entry itself and
  // would hide a sweeper that does nothing.
  auto until = Steady::now() + kGenerous;
  while (store.LocalBlacklistSize() != 0 && Steady::now() < until) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(store.LocalBlacklistSize(), 0u);
  store.StopSweeper();
  // Stopping again after the thread has ended must be harmless.
  store.StopSweeper();
}

TEST(DbRedisMemoryTest, SweeperStopsAtOnceDuringALongPeriod) {
  SessionStore store(nullptr);  // ten-minute period
  store.StartSweeper();
  Steady::duration took{};
  // The dummy 0 is there because Timed needs a result. If the stop did not wake the sweeper, this
  // call could take up to ten minutes.
  Timed(
      [&] {
        store.StopSweeper();
        return 0;
      },
      took);
  EXPECT_LT(took, kGenerous);
}

// ---- pending two-factor store ----

TEST(DbRedisMemoryTest, PendingSecretWithoutRedis) {
  base::FakeClock clock;
  SessionStoreOptions o;
  o.clock = &clock;
  SessionStore store(nullptr, o);
  // The same message is used for a secret that was never stored, has expired, was deleted or
  // cannot be opened, so callers cannot tell these cases apart.
  EXPECT_EQ(store.Get2FAPending(7).error(), "no pending 2FA secret found");
  ASSERT_TRUE(store.Store2FAPending(7, "JBSWY3DPEHPK3PXP", 300s).has_value());
  EXPECT_EQ(store.Get2FAPending(7).value(), "JBSWY3DPEHPK3PXP");
  EXPECT_FALSE(store.Get2FAPending(8).has_value());
  // Storing again for the same user overwrites the secret, so a restarted set-up leaves only the
  // latest one valid.
  ASSERT_TRUE(store.Store2FAPending(7, "SECONDSECRET", 300s).has_value());
  EXPECT_EQ(store.Get2FAPending(7).value(), "SECONDSECRET");
  clock.Advance(301s);
  EXPECT_EQ(store.Get2FAPending(7).error(), "no pending 2FA secret found");
  ASSERT_TRUE(store.Store2FAPending(7, "THIRD", 300s).has_value());
  store.Delete2FAPending(7);
  EXPECT_FALSE(store.Get2FAPending(7).has_value());
}

TEST_F(DbRedisTest, PendingSecretIsStoredSealedAndSharedThroughRedis) {
  auto c = Client();
  SessionStore a(c, SealedWith(cipher_));
  // b has its own client and memory but the same key, so it can open what a sealed and has to
  // fetch it from Redis.
  SessionStore b(Client(), SealedWith(cipher_));
  ASSERT_TRUE(a.Store2FAPending(42, "JBSWY3DPEHPK3PXP", 300s).has_value());
  // Read through the bare client, which returns the stored bytes without opening them.
  auto raw = c->Get("2fa_pending:42").value();
  ASSERT_TRUE(raw.has_value());
  EXPECT_TRUE(raw->starts_with("enc:v1:"));
  EXPECT_EQ(raw->find("JBSWY3DPEHPK3PXP"), std::string::npos);
  EXPECT_EQ(cipher_.Decrypt(*raw).value_or(""), "JBSWY3DPEHPK3PXP");
  auto pttl = c->Do({"PTTL", "2fa_pending:42"});
  EXPECT_GT(pttl->integer, 295'000);
  EXPECT_LE(pttl->integer, 300'000);
  EXPECT_EQ(b.Get2FAPending(42).value(), "JBSWY3DPEHPK3PXP");  // from Redis

  // A second secret replaces the first in memory and in Redis.
  ASSERT_TRUE(a.Store2FAPending(42, "SECONDSECRET", 300s).has_value());
  EXPECT_EQ(a.Get2FAPending(42).value(), "SECONDSECRET");
  // b fetched the first secret a moment ago and still gives the second, so a store does not keep
  // what it read from Redis.
  EXPECT_EQ(b.Get2FAPending(42).value(), "SECONDSECRET");

  // Removes the secret from a's memory and from Redis; b never held a copy, so it finds nothing
  // either.
  a.Delete2FAPending(42);
  EXPECT_EQ(c->Get("2fa_pending:42").value(), std::nullopt);
  EXPECT_EQ(b.Get2FAPending(42).error(), "no pending 2FA secret found");
}

TEST_F(DbRedisTest, PendingSecretUsesTheProcessKeyByDefault) {
  auto c = Client();
  SessionStore store(c);
  crypto::SetAESKeyForTest("");
  ASSERT_TRUE(store.Store2FAPending(1, "PLAINWHENOFF", 60s).has_value());
  EXPECT_EQ(c->Get("2fa_pending:1").value(), std::optional<std::string>("PLAINWHENOFF"));

  // The store already exists when the key changes and still seals with it, so the default codec
  // takes the process key at each call and not at construction.
  crypto::SetAESKeyForTest(std::string(32, 'p'));
  ASSERT_TRUE(store.Store2FAPending(2, "SEALEDWHENON", 60s).has_value());
  auto raw = c->Get("2fa_pending:2").value();
  ASSERT_TRUE(raw.has_value());
  EXPECT_TRUE(raw->starts_with("enc:v1:"));
  SessionStore other(Client());
  EXPECT_EQ(other.Get2FAPending(2).value(), "SEALEDWHENON");
  // The key belongs to the whole process; left in place it would affect tests that run later.
  crypto::SetAESKeyForTest("");
}

TEST_F(DbRedisTest, PendingSecretExpiresInMemoryAndInRedis) {
  base::FakeClock clock;
  auto c = Client();
  SessionStore store(c, SealedWith(cipher_, &clock));
  // The 200 ms run on two clocks: Redis counts them in real time, while the memory entry follows
  // the fake clock and ends with the next line.
  ASSERT_TRUE(store.Store2FAPending(5, "SHORTLIVED", 200ms).has_value());
  clock.Advance(1s);  // the memory entry has expired
  auto until = Steady::now() + kGenerous;
  // A failed Get is turned into a present value, so the loop keeps waiting and does not take an
  // error for an expired key.
  while (c->Get("2fa_pending:5").value_or("x").has_value() && Steady::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(store.Get2FAPending(5).error(), "no pending 2FA secret found");
}

TEST_F(DbRedisTest, PendingValueThatDoesNotOpenIsNotFound) {
  auto c = Client();
  SessionStore store(c, SealedWith(cipher_));
  // Written behind the store's back, so its memory holds nothing and the answer depends on opening
  // the Redis value.
  ASSERT_TRUE(c->Set("2fa_pending:9", "enc:v1:!!!!", 60s).has_value());
  EXPECT_EQ(store.Get2FAPending(9).error(), "no pending 2FA secret found");
  // A value without the seal prefix is refused too; with this cipher an unsealed secret is not
  // passed through as it stands.
  ASSERT_TRUE(c->Set("2fa_pending:9", "LEGACYPLAIN", 60s).has_value());
  EXPECT_EQ(store.Get2FAPending(9).error(), "no pending 2FA secret found");
}

TEST_F(DbRedisTest, NonPositiveTtlLeavesNoEarlierSecretInRedis) {
  auto c = Client();
  SessionStore store(c, SealedWith(cipher_));
  ASSERT_TRUE(store.Store2FAPending(3, "FIRST", 300s).has_value());
  // A lifetime that is not positive must still clear the key. Otherwise FIRST would stay readable
  // in Redis for the rest of its 300 s.
  ASSERT_TRUE(store.Store2FAPending(3, "SECOND", -1s).has_value());
  EXPECT_EQ(c->Get("2fa_pending:3").value(), std::nullopt);
  EXPECT_FALSE(store.Get2FAPending(3).has_value());
}

TEST_F(DbRedisTest, FailedSealWritesNothingToRedis) {
  auto c = Client();
  SessionStoreOptions o;
  // Only sealing is replaced, and it always fails, so the store has no sealed text that it could
  // write.
  o.seal = [](std::string_view) -> std::expected<std::string, std::string> {
    return std::unexpected(std::string("nonce generation failed: no entropy"));
  };
  SessionStore store(c, o);
  auto r = store.Store2FAPending(11, "SECRET", 60s);
  ASSERT_FALSE(r.has_value());
  // The codec's message reaches the caller unchanged.
  EXPECT_EQ(r.error(), "nonce generation failed: no entropy");
  EXPECT_EQ(c->Get("2fa_pending:11").value(), std::nullopt);
  EXPECT_EQ(store.Get2FAPending(11).value(), "SECRET");  // memory was written first
}

// ---- Redis failing during the run ----

TEST_F(DbRedisTest, RestartedRedisIsUsedAgainWithoutAFailedCommand) {
  auto c = Client();
  SessionStore store(c);
  ASSERT_TRUE(store.RevokeToken("before-restart", 60s).has_value());
  // Makes sure that a pooled connection to the old server exists; without one the restart would
  // test nothing but a first dial.
  ASSERT_EQ(c->IdleCount(), 1u);
  server_.Restart();
  ASSERT_TRUE(server_.Running());
  // The idle connection to the old server is dropped unused and a new one dialled.
  ASSERT_TRUE(store.RevokeToken("after-restart", 60s).has_value());
  EXPECT_EQ(c->Get("blacklist:after-restart").value(), std::optional<std::string>("true"));
  // The dead connection no longer counts as open, so stale ones cannot use up the pool.
  EXPECT_EQ(c->OpenCount(), 1u);
}

TEST_F(DbRedisTest, SlowRedisCountsAsNotRevokedAndLateRepliesAreNeverReused) {
  SessionStore a(Client(), SealedWith(cipher_));
  SessionStore b(Client(), SealedWith(cipher_));
  // Only a's memory and Redis know this token, so b depends on Redis for its answer.
  ASSERT_TRUE(a.RevokeToken("slow-jti", 600s).has_value());
  ASSERT_TRUE(a.Store2FAPending(4, "PENDINGSECRET", 300s).has_value());
  ASSERT_TRUE(b.IsTokenRevoked("slow-jti"));  // b now holds an idle connection

  server_.Pause();
  Steady::duration took{};
  // A lookup that times out answers "not revoked". While Redis stalls, b therefore misses
  // revocations made by other instances but still knows its own.
  EXPECT_FALSE(Timed([&] { return b.IsTokenRevoked("slow-jti"); }, took));
  EXPECT_LT(took, kGenerous);
  EXPECT_FALSE(Timed([&] { return b.Get2FAPending(4).has_value(); }, took));
  EXPECT_LT(took, kGenerous);
  auto revoke = Timed([&] { return b.RevokeToken("during-pause", 60s); }, took);
  EXPECT_FALSE(revoke.has_value());
  // The caller learns that other instances may not see this revocation, although it already holds
  // here.
  EXPECT_EQ(revoke.error(), "redis: i/o timeout");
  EXPECT_LT(took, kGenerous);
  EXPECT_TRUE(b.IsTokenRevoked("during-pause"));  // from memory
  server_.Resume();
  std::this_thread::sleep_for(100ms);  // let the server answer the abandoned commands

  // Had a timed-out connection gone back to the pool, its late "true" would answer this.
  EXPECT_FALSE(b.IsTokenRevoked("never-revoked"));
  // The same check for pending secrets: a late reply carrying user 4's sealed value must not be
  // given to user 99.
  EXPECT_FALSE(b.Get2FAPending(99).has_value());
  // The failed lookups during the pause were not remembered, so the same token and secret are
  // found once Redis answers again.
  EXPECT_TRUE(b.IsTokenRevoked("slow-jti"));
  EXPECT_EQ(b.Get2FAPending(4).value_or(""), "PENDINGSECRET");
}

TEST_F(DbRedisTest, KilledRedisFailsFastAndMemoryStillAnswers) {
  auto c = Client();
  SessionStore store(c, SealedWith(cipher_));
  ASSERT_TRUE(store.RevokeToken("before-kill", 600s).has_value());
  ASSERT_TRUE(store.Store2FAPending(6, "BEFOREKILL", 300s).has_value());
  // At least one pooled connection must exist, so that the calls after the kill meet a connection
  // whose server has gone.
  ASSERT_GE(c->IdleCount(), 1u);

  server_.Kill();
  Steady::duration took{};
  EXPECT_TRUE(store.IsTokenRevoked("before-kill"));
  // Nothing in memory and no server to ask gives "not revoked", and quickly, because the port
  // refuses connections.
  EXPECT_FALSE(Timed([&] { return store.IsTokenRevoked("unknown"); }, took));
  EXPECT_LT(took, kGenerous);
  auto revoke = Timed([&] { return store.RevokeToken("after-kill", 600s); }, took);
  EXPECT_FALSE(revoke.has_value());
  EXPECT_LT(took, kGenerous);
  EXPECT_TRUE(store.IsTokenRevoked("after-kill"));
  // Redis cannot be written, so an error comes back, but the new secret has already replaced
  // BEFOREKILL in memory.
  EXPECT_FALSE(store.Store2FAPending(6, "AFTERKILL", 300s).has_value());
  EXPECT_EQ(store.Get2FAPending(6).value_or(""), "AFTERKILL");
  EXPECT_FALSE(store.Get2FAPending(60).has_value());
  // Deleting still clears the memory entry when Redis cannot be reached.
  store.Delete2FAPending(6);
  EXPECT_FALSE(store.Get2FAPending(6).has_value());
  EXPECT_FALSE(c->Ping(2s).has_value());
  // Connections that failed must not return to the pool as idle ones.
  EXPECT_EQ(c->IdleCount(), 0u);
}

}  // namespace
}  // namespace qv::db
