// Tests of the revocation list and the pending two-factor store: against a real redis-server
// started for each test on a free port (sharing through Redis, sealing, expiry, a Redis that
// restarts, stalls or dies), and from memory alone (lifetimes on a fake clock, the sweeper).
#include "db/session_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/clock.h"
#include "crypto/secrets.h"
#include "redis_test_util.h"

namespace qv::db {
namespace {

using namespace qv::db::testing;

// A codec that seals with a test key, so the tests do not depend on the process key.
SessionStoreOptions SealedWith(const crypto::SecretCipher& cipher,
                               const base::Clock* clock = nullptr) {
  SessionStoreOptions o;
  // The clock decides when entries in memory expire. Keys in Redis expire on the server's real
  // time, so a fake clock passed here does not move them.
  o.clock = clock;
  // The lambda holds the cipher by reference, so the cipher must outlive each store built from
  // these options. The tests pass the fixture's cipher_, which is destroyed only after the stores
  // local to the test body.
  o.seal = [&cipher](std::string_view s) -> std::expected<std::string, std::string> {
    auto r = cipher.Encrypt(s);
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

// DbSessionStoreTest adds a test cipher to the per-test server.
class DbSessionStoreTest : public DbRedisTest {
 protected:
  // A fixed 32-byte key, shared by the stores of one test, lets a value sealed by one store be
  // opened by another.
  crypto::SecretCipher cipher_{std::string(32, 'r')};
};

// ---- revocation list ----

TEST_F(DbSessionStoreTest, RevokedTokenIsStoredWithItsLifetime) {
  auto c = Client();
  SessionStore store(c);
  EXPECT_FALSE(store.IsTokenRevoked("jti-1"));
  ASSERT_TRUE(store.RevokeToken("jti-1", 900s).has_value());
  EXPECT_TRUE(store.IsTokenRevoked("jti-1"));
  EXPECT_FALSE(store.IsTokenRevoked("jti-2"));
  // Reading the raw key pins the stored format and proves the write reached Redis; the store's own
  // lookup could have been answered from memory.
  EXPECT_EQ(c->Get("blacklist:jti-1").value(), std::optional<std::string>("true"));
  auto ttl = c->Do({"TTL", "blacklist:jti-1"});
  ASSERT_TRUE(ttl.has_value());
  // TTL replies in whole seconds, so two seconds of slack cover a slow run. A key without expiry
  // would reply -1 and fail here.
  EXPECT_GE(ttl->integer, 898);
  EXPECT_LE(ttl->integer, 900);
}

// The two stores have separate clients and share only the server. The empty local list of b,
// checked before the lookup, shows that its answer comes from Redis.
TEST_F(DbSessionStoreTest, InstancesSharingRedisSeeEachOthersRevocations) {
  SessionStore a(Client());
  SessionStore b(Client());
  ASSERT_TRUE(a.RevokeToken("shared-jti", 120s).has_value());
  EXPECT_EQ(b.LocalBlacklistSize(), 0u);
  EXPECT_TRUE(b.IsTokenRevoked("shared-jti"));
  EXPECT_FALSE(b.IsTokenRevoked("other-jti"));
}

TEST_F(DbSessionStoreTest, NonPositiveLifetimeWritesNoEndlessKey) {
  auto c = Client();
  SessionStore store(c);
  ASSERT_TRUE(store.RevokeToken("expired-jti", 0s).has_value());
  EXPECT_EQ(c->Get("blacklist:expired-jti").value(), std::nullopt);
  // TTL replies -2 for a missing key and -1 for a key that never expires, so this check tells the
  // two apart.
  EXPECT_EQ(c->Do({"TTL", "blacklist:expired-jti"})->integer, -2);  // no key at all
}

// A null client makes the store work from memory alone. An entry expires only once the clock is
// past its end: revoked at 0 for 900 seconds, it still counts at 900 and is gone at 901.
TEST(DbSessionStoreMemoryTest, RevocationEndsWithTheTokenLifetime) {
  base::FakeClock clock;
  SessionStoreOptions o;
  o.clock = &clock;
  SessionStore store(nullptr, o);
  ASSERT_TRUE(store.RevokeToken("jti", 900s).has_value());
  EXPECT_TRUE(store.IsTokenRevoked("jti"));
  clock.Advance(900s);
  EXPECT_TRUE(store.IsTokenRevoked("jti"));  // still the expiry second
  clock.Advance(1s);
  EXPECT_FALSE(store.IsTokenRevoked("jti"));
  EXPECT_EQ(store.LocalBlacklistSize(), 0u);  // the lookup removed it

  ASSERT_TRUE(store.RevokeToken("again", 10s).has_value());
  ASSERT_TRUE(store.RevokeToken("again", 100s).has_value());  // replaces the earlier entry
  // 50 seconds is past the first lifetime of 10 and inside the second of 100, so a hit proves that
  // the later call took over.
  clock.Advance(50s);
  EXPECT_TRUE(store.IsTokenRevoked("again"));
}

// The sweep keeps the same boundary as the lookup and returns how many entries it removed: none at
// 10 seconds, one at 11.
TEST(DbSessionStoreMemoryTest, SweepRemovesOnlyExpiredRevocations) {
  base::FakeClock clock;
  SessionStoreOptions o;
  o.clock = &clock;
  SessionStore store(nullptr, o);
  ASSERT_TRUE(store.RevokeToken("short", 10s).has_value());
  ASSERT_TRUE(store.RevokeToken("long", 1000s).has_value());
  clock.Advance(10s);
  EXPECT_EQ(store.SweepExpired(), 0u);  // expiry second itself is kept
  clock.Advance(1s);
  EXPECT_EQ(store.SweepExpired(), 1u);
  EXPECT_EQ(store.LocalBlacklistSize(), 1u);
  EXPECT_TRUE(store.IsTokenRevoked("long"));
}

// The fake clock decides what has expired, while the 5 ms period runs in real time. The loop polls
// the size rather than looking the token up, because a lookup would itself remove the expired
// entry and hide a sweeper that does nothing.
TEST(DbSessionStoreMemoryTest, SweeperThreadRunsAndStops) {
  base::FakeClock clock;
  SessionStoreOptions o;
  o.clock = &clock;
  o.sweep_period = 5ms;
  SessionStore store(nullptr, o);
  ASSERT_TRUE(store.RevokeToken("gone", 1s).has_value());
  clock.Advance(5s);
  store.StartSweeper();
  store.StartSweeper();  // a second start does nothing
  auto until = Steady::now() + kGenerous;
  while (store.LocalBlacklistSize() != 0 && Steady::now() < until) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(store.LocalBlacklistSize(), 0u);
  store.StopSweeper();
  store.StopSweeper();
}

TEST(DbSessionStoreMemoryTest, SweeperStopsAtOnceDuringALongPeriod) {
  SessionStore store(nullptr);  // ten-minute period
  store.StartSweeper();
  Steady::duration took{};
  // Stopping must wake a thread that is waiting out its period. The lambda returns a dummy 0
  // because Timed stores the result of the call and cannot take a void one.
  Timed(
      [&] {
        store.StopSweeper();
        return 0;
      },
      took);
  EXPECT_LT(took, kGenerous);
}

// ---- pending two-factor store ----

TEST(DbSessionStoreMemoryTest, PendingSecretWithoutRedis) {
  base::FakeClock clock;
  SessionStoreOptions o;
  o.clock = &clock;
  SessionStore store(nullptr, o);
  EXPECT_EQ(store.Get2FAPending(7).error(), "no pending 2FA secret found");
  ASSERT_TRUE(store.Store2FAPending(7, "JBSWY3DPEHPK3PXP", 300s).has_value());
  EXPECT_EQ(store.Get2FAPending(7).value(), "JBSWY3DPEHPK3PXP");
  EXPECT_FALSE(store.Get2FAPending(8).has_value());
  ASSERT_TRUE(store.Store2FAPending(7, "SECONDSECRET", 300s).has_value());
  EXPECT_EQ(store.Get2FAPending(7).value(), "SECONDSECRET");
  // One second past the 300-second lifetime. The error is the same as for a user who never had a
  // secret, so callers cannot tell the two cases apart.
  clock.Advance(301s);
  EXPECT_EQ(store.Get2FAPending(7).error(), "no pending 2FA secret found");
  ASSERT_TRUE(store.Store2FAPending(7, "THIRD", 300s).has_value());
  store.Delete2FAPending(7);
  EXPECT_FALSE(store.Get2FAPending(7).has_value());
}

TEST_F(DbSessionStoreTest, PendingSecretIsStoredSealedAndSharedThroughRedis) {
  auto c = Client();
  SessionStore a(c, SealedWith(cipher_));
  SessionStore b(Client(), SealedWith(cipher_));
  ASSERT_TRUE(a.Store2FAPending(42, "JBSWY3DPEHPK3PXP", 300s).has_value());
  auto raw = c->Get("2fa_pending:42").value();
  ASSERT_TRUE(raw.has_value());
  EXPECT_TRUE(raw->starts_with("enc:v1:"));
  EXPECT_EQ(raw->find("JBSWY3DPEHPK3PXP"), std::string::npos);
  EXPECT_EQ(cipher_.Decrypt(*raw).value_or(""), "JBSWY3DPEHPK3PXP");
  auto pttl = c->Do({"PTTL", "2fa_pending:42"});
  // PTTL replies in milliseconds; the range allows up to five seconds between the write and this
  // check.
  EXPECT_GT(pttl->integer, 295'000);
  EXPECT_LE(pttl->integer, 300'000);
  EXPECT_EQ(b.Get2FAPending(42).value(), "JBSWY3DPEHPK3PXP");  // from Redis

  // A second secret replaces the first in memory and in Redis.
  ASSERT_TRUE(a.Store2FAPending(42, "SECONDSECRET", 300s).has_value());
  EXPECT_EQ(a.Get2FAPending(42).value(), "SECONDSECRET");
  // b has already read the first secret, so seeing the second one shows that a value read from
  // Redis is not kept in b's memory. The lookup after the delete below relies on the same rule.
  EXPECT_EQ(b.Get2FAPending(42).value(), "SECONDSECRET");

  a.Delete2FAPending(42);
  EXPECT_EQ(c->Get("2fa_pending:42").value(), std::nullopt);
  EXPECT_EQ(b.Get2FAPending(42).error(), "no pending 2FA secret found");
}

TEST_F(DbSessionStoreTest, PendingSecretIsSealedUnderTheStoresCipher) {
  auto c = Client();
  SessionStore off(c);  // no master key: stored as given
  ASSERT_TRUE(off.Store2FAPending(1, "PLAINWHENOFF", 60s).has_value());
  EXPECT_EQ(c->Get("2fa_pending:1").value(), std::optional<std::string>("PLAINWHENOFF"));

  SessionStore on(c, {.cipher = crypto::SecretCipher(std::string(32, 'p'))});
  ASSERT_TRUE(on.Store2FAPending(2, "SEALEDWHENON", 60s).has_value());
  auto raw = c->Get("2fa_pending:2").value();
  ASSERT_TRUE(raw.has_value());
  EXPECT_TRUE(raw->starts_with("enc:v1:"));
  EXPECT_EQ(raw->find("SEALEDWHENON"), std::string::npos);
  // A separate cipher object with the same key bytes opens the value, so instances need to share
  // only the key.
  SessionStore same_key(Client(), {.cipher = crypto::SecretCipher(std::string(32, 'p'))});
  EXPECT_EQ(same_key.Get2FAPending(2).value(), "SEALEDWHENON");
}

TEST_F(DbSessionStoreTest, PendingSecretExpiresInMemoryAndInRedis) {
  base::FakeClock clock;
  auto c = Client();
  SessionStore store(c, SealedWith(cipher_, &clock));
  ASSERT_TRUE(store.Store2FAPending(5, "SHORTLIVED", 200ms).has_value());
  clock.Advance(1s);  // the memory entry has expired
  auto until = Steady::now() + kGenerous;
  // A failed Get yields "x", which counts as still present, so an error keeps the loop waiting
  // instead of passing for expiry. Both copies must be gone before the final lookup, since Redis
  // could still supply a secret that memory has dropped.
  while (c->Get("2fa_pending:5").value_or("x").has_value() && Steady::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(store.Get2FAPending(5).error(), "no pending 2FA secret found");
}

// The values are written through the client, so the store has no copy in memory and must open what
// Redis holds. A sealed prefix with a bad payload and a plain value without the prefix both end as
// not found.
TEST_F(DbSessionStoreTest, PendingValueThatDoesNotOpenIsNotFound) {
  auto c = Client();
  SessionStore store(c, SealedWith(cipher_));
  ASSERT_TRUE(c->Set("2fa_pending:9", "enc:v1:!!!!", 60s).has_value());
  EXPECT_EQ(store.Get2FAPending(9).error(), "no pending 2FA secret found");
  ASSERT_TRUE(c->Set("2fa_pending:9", "LEGACYPLAIN", 60s).has_value());
  EXPECT_EQ(store.Get2FAPending(9).error(), "no pending 2FA secret found");
}

TEST_F(DbSessionStoreTest, NonPositiveTtlLeavesNoEarlierSecretInRedis) {
  auto c = Client();
  SessionStore store(c, SealedWith(cipher_));
  ASSERT_TRUE(store.Store2FAPending(3, "FIRST", 300s).has_value());
  // The call succeeds but must also remove "FIRST" from Redis, or a later lookup could bring back
  // the replaced secret.
  ASSERT_TRUE(store.Store2FAPending(3, "SECOND", -1s).has_value());
  EXPECT_EQ(c->Get("2fa_pending:3").value(), std::nullopt);
  EXPECT_FALSE(store.Get2FAPending(3).has_value());
}

TEST_F(DbSessionStoreTest, FailedSealWritesNothingToRedis) {
  auto c = Client();
  SessionStoreOptions o;
  o.seal = [](std::string_view) -> std::expected<std::string, std::string> {
    return std::unexpected(std::string("nonce generation failed: no entropy"));
  };
  SessionStore store(c, o);
  auto r = store.Store2FAPending(11, "SECRET", 60s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "nonce generation failed: no entropy");
  EXPECT_EQ(c->Get("2fa_pending:11").value(), std::nullopt);
  // The failed call still leaves the secret readable on this instance, although other instances
  // cannot see it.
  EXPECT_EQ(store.Get2FAPending(11).value(), "SECRET");  // memory was written first
}

// ---- Redis failing during the run ----

TEST_F(DbSessionStoreTest, RestartedRedisIsUsedAgainWithoutAFailedCommand) {
  auto c = Client();
  SessionStore store(c);
  ASSERT_TRUE(store.RevokeToken("before-restart", 60s).has_value());
  // The restart must meet a pooled connection, or the test would not exercise a stale one.
  ASSERT_EQ(c->IdleCount(), 1u);
  server_.Restart();
  ASSERT_TRUE(server_.Running());
  // The idle connection to the old server is dropped unused and a new one dialled.
  ASSERT_TRUE(store.RevokeToken("after-restart", 60s).has_value());
  EXPECT_EQ(c->Get("blacklist:after-restart").value(), std::optional<std::string>("true"));
  // A count of one shows that the stale connection was closed and not left counted beside the new
  // one.
  EXPECT_EQ(c->OpenCount(), 1u);
}

TEST_F(DbSessionStoreTest, SlowRedisCountsAsNotRevokedAndLateRepliesAreNeverReused) {
  SessionStore a(Client(), SealedWith(cipher_));
  SessionStore b(Client(), SealedWith(cipher_));
  ASSERT_TRUE(a.RevokeToken("slow-jti", 600s).has_value());
  ASSERT_TRUE(a.Store2FAPending(4, "PENDINGSECRET", 300s).has_value());
  ASSERT_TRUE(b.IsTokenRevoked("slow-jti"));  // b now holds an idle connection

  // A stopped process keeps its sockets open, so commands are sent but get no reply and the calls
  // end by timeout, not by a refused connection.
  server_.Pause();
  Steady::duration took{};
  // b has no copy of this token in memory, so it must ask Redis; a lookup that fails is answered
  // as not revoked.
  EXPECT_FALSE(Timed([&] { return b.IsTokenRevoked("slow-jti"); }, took));
  EXPECT_LT(took, kGenerous);
  EXPECT_FALSE(Timed([&] { return b.Get2FAPending(4).has_value(); }, took));
  EXPECT_LT(took, kGenerous);
  auto revoke = Timed([&] { return b.RevokeToken("during-pause", 60s); }, took);
  EXPECT_FALSE(revoke.has_value());
  EXPECT_EQ(revoke.error(), "redis: i/o timeout");
  EXPECT_LT(took, kGenerous);
  EXPECT_TRUE(b.IsTokenRevoked("during-pause"));  // from memory
  server_.Resume();
  std::this_thread::sleep_for(100ms);  // let the server answer the abandoned commands

  // Had a timed-out connection gone back to the pool, its late "true" would answer this.
  EXPECT_FALSE(b.IsTokenRevoked("never-revoked"));
  EXPECT_FALSE(b.Get2FAPending(99).has_value());
  // The same store finds the token again once the server runs, so the earlier timeouts left no
  // lasting state.
  EXPECT_TRUE(b.IsTokenRevoked("slow-jti"));
  EXPECT_EQ(b.Get2FAPending(4).value_or(""), "PENDINGSECRET");
}

TEST_F(DbSessionStoreTest, KilledRedisFailsFastAndMemoryStillAnswers) {
  auto c = Client();
  SessionStore store(c, SealedWith(cipher_));
  ASSERT_TRUE(store.RevokeToken("before-kill", 600s).has_value());
  ASSERT_TRUE(store.Store2FAPending(6, "BEFOREKILL", 300s).has_value());
  ASSERT_GE(c->IdleCount(), 1u);

  server_.Kill();
  Steady::duration took{};
  // Memory answers for tokens this instance revoked itself, even with the server gone.
  EXPECT_TRUE(store.IsTokenRevoked("before-kill"));
  EXPECT_FALSE(Timed([&] { return store.IsTokenRevoked("unknown"); }, took));
  EXPECT_LT(took, kGenerous);
  auto revoke = Timed([&] { return store.RevokeToken("after-kill", 600s); }, took);
  EXPECT_FALSE(revoke.has_value());
  EXPECT_LT(took, kGenerous);
  EXPECT_TRUE(store.IsTokenRevoked("after-kill"));
  // Memory is updated before Redis is tried, so the call reports an error and yet the new secret
  // replaces "BEFOREKILL" on this instance.
  EXPECT_FALSE(store.Store2FAPending(6, "AFTERKILL", 300s).has_value());
  EXPECT_EQ(store.Get2FAPending(6).value_or(""), "AFTERKILL");
  EXPECT_FALSE(store.Get2FAPending(60).has_value());
  // The delete returns no result, and the entry in memory goes even though Redis cannot be
  // reached.
  store.Delete2FAPending(6);
  EXPECT_FALSE(store.Get2FAPending(6).has_value());
  EXPECT_FALSE(c->Ping(2s).has_value());
  // Connections that failed must not return to the pool, where a later command would pick them up.
  EXPECT_EQ(c->IdleCount(), 0u);
}

}  // namespace
}  // namespace qv::db
