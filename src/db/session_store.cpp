// The revocation list and the pending two-factor store: memory first, Redis second, and the
// sweeper of expired revocations.
//
// Design note (sweeper): see SessionStore in the header.
#include "db/session_store.h"

#include <exception>
#include <utility>

#include "crypto/secrets.h"
#include "db/redis_client.h"
#include "logging/logger.h"

namespace qv::db {
namespace {

// The same prefixes key both stores in Redis, so every instance sharing one Redis must build them
// identically. The pending map in memory uses the full prefixed key too, while the revocation map
// is keyed by the bare token id.
constexpr std::string_view kBlacklistPrefix = "blacklist:";
constexpr std::string_view kPendingPrefix = "2fa_pending:";
constexpr std::string_view kNoPending = "no pending 2FA secret found";

// Each lambda holds its own copy of the cipher, so it stays valid after `o` is moved into the
// store. Cipher errors are reduced to their message text, the error type the store's methods
// return.
SessionStoreOptions WithDefaults(SessionStoreOptions o) {
  // Pending secrets are sealed under the store's cipher unless the caller supplies its own step.
  if (!o.seal) {
    o.seal = [cipher =
                  o.cipher](std::string_view plain) -> std::expected<std::string, std::string> {
      auto r = cipher.Encrypt(plain);
      if (!r) return std::unexpected(r.error().message);
      return std::move(*r);
    };
  }
  if (!o.open) {
    o.open = [cipher =
                  o.cipher](std::string_view stored) -> std::expected<std::string, std::string> {
      auto r = cipher.Decrypt(stored);
      if (!r) return std::unexpected(r.error().message);
      return std::move(*r);
    };
  }
  return o;
}

std::string PendingKey(int64_t user_id) {
  return std::string(kPendingPrefix) + std::to_string(user_id);
}

}  // namespace

// Members initialize in declaration order, so options_ is complete before clock_ reads it. clock_
// is only a reference: a clock passed in the options must outlive the store.
SessionStore::SessionStore(std::shared_ptr<RedisClient> redis, SessionStoreOptions options)
    : redis_(std::move(redis)),
      options_(WithDefaults(std::move(options))),
      clock_(options_.clock ? *options_.clock : base::SystemClock::Instance()) {}

SessionStore::~SessionStore() { StopSweeper(); }

int64_t SessionStore::UnixNow() const { return UnixAfter(RedisDuration::zero()); }

// Adds the duration in nanoseconds and floors to seconds. At 100.7 s, a 900 s lifetime gives
// 1000.7 s, stored as 1000.
int64_t SessionStore::UnixAfter(RedisDuration d) const {
  int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
  int64_t at_ns = 0;
  // A huge duration saturates instead of wrapping, so a very long lifetime cannot turn into an
  // expiry in the past.
  if (__builtin_add_overflow(now_ns, d.count(), &at_ns)) {
    at_ns = d.count() > 0 ? INT64_MAX : INT64_MIN;
  }
  // Whole Unix seconds, rounded toward the past.
  int64_t sec = at_ns / 1'000'000'000;
  // Integer division truncates toward zero, so a negative remainder needs one more step down: -1
  // ns gives 0, then -1.
  if (at_ns % 1'000'000'000 < 0) --sec;
  return sec;
}

std::expected<void, std::string> SessionStore::RevokeToken(std::string_view id,
                                                           RedisDuration lifetime) {
  const int64_t expires = UnixAfter(lifetime);
  {
    std::lock_guard lock(blacklist_mu_);
    // Memory is written before Redis is tried, so this process refuses the token even when the Set
    // below fails.
    localBlacklist_.insert_or_assign(std::string(id), expires);
  }
  if (!redis_ || lifetime <= RedisDuration::zero()) return {};
  return redis_->Set(std::string(kBlacklistPrefix) + std::string(id), "true", lifetime);
}

bool SessionStore::IsTokenRevoked(std::string_view id) {
  const int64_t now = UnixNow();
  {
    std::lock_guard lock(blacklist_mu_);
    auto it = localBlacklist_.find(id);
    if (it != localBlacklist_.end()) {
      // The expiry second itself still counts as revoked: an entry with expiry 1000 holds at 1000
      // and goes at 1001. SweepExpired uses the exact opposite test, so the two agree.
      if (it->second >= now) return true;
      localBlacklist_.erase(it);
    }
  }
  if (!redis_) return false;
  auto r = redis_->Get(std::string(kBlacklistPrefix) + std::string(id),
                       options_.revoked_lookup_deadline);
  // Only the key's existence matters; the stored value is not compared.
  return r && r->has_value();
}

std::expected<void, std::string> SessionStore::Store2FAPending(int64_t user_id,
                                                               std::string_view secret,
                                                               RedisDuration ttl) {
  std::string key = PendingKey(user_id);
  {
    std::lock_guard lock(pending_mu_);
    // The map takes a copy of the key because the Redis calls below still need it. Memory holds
    // the secret as given; only the Redis copy passes through seal.
    pending2FACache_.insert_or_assign(key, Pending2FAEntry{std::string(secret), UnixAfter(ttl)});
  }
  if (!redis_) return {};
  if (ttl <= RedisDuration::zero()) {
    auto del = redis_->Del(key);
    if (!del) return std::unexpected(del.error());
    return {};
  }
  auto stored = options_.seal(secret);
  if (!stored) return std::unexpected(stored.error());
  return redis_->Set(key, *stored, ttl);
}

std::expected<std::string, std::string> SessionStore::Get2FAPending(int64_t user_id) {
  std::string key = PendingKey(user_id);
  const int64_t now = UnixNow();
  {
    std::lock_guard lock(pending_mu_);
    auto it = pending2FACache_.find(key);
    if (it != pending2FACache_.end()) {
      // The secret is copied out while the lock is still held, so a concurrent replace or delete
      // cannot touch the returned text.
      if (it->second.ExpiresAt >= now) return it->second.Secret;
      pending2FACache_.erase(it);
    }
  }
  if (redis_) {
    auto r = redis_->Get(key, options_.pending_lookup_deadline);
    if (r && r->has_value()) {
      // A value that does not open falls through to the same error as a missing one. A Redis hit
      // is not put into memory, so the next lookup asks Redis again.
      if (auto plain = options_.open(**r)) return std::move(*plain);
    }
  }
  return std::unexpected(std::string(kNoPending));
}

void SessionStore::Delete2FAPending(int64_t user_id) {
  std::string key = PendingKey(user_id);
  {
    std::lock_guard lock(pending_mu_);
    pending2FACache_.erase(key);
  }
  if (redis_) (void)redis_->Del(key);
}

size_t SessionStore::SweepExpired() {
  const int64_t now = UnixNow();
  std::lock_guard lock(blacklist_mu_);
  return std::erase_if(localBlacklist_, [now](const auto& kv) { return kv.second < now; });
}

size_t SessionStore::LocalBlacklistSize() const {
  std::lock_guard lock(blacklist_mu_);
  return localBlacklist_.size();
}

void SessionStore::StartSweeper() {
  std::lock_guard lock(sweeper_mu_);
  // A joinable thread means the sweeper was already started. StopSweeper moves the thread out, so
  // a later start works again.
  if (sweeper_.joinable()) return;
  sweeper_ = std::jthread([this](std::stop_token stop) {
    for (;;) {
      {
        std::unique_lock wait_lock(sweeper_mu_);
        // The predicate is always false, so only the period's end or a stop request ends the wait;
        // spurious wake-ups resume it. The first sweep therefore comes one full period after the
        // start.
        sweeper_cv_.wait_for(wait_lock, stop, options_.sweep_period, [] { return false; });
      }
      if (stop.stop_requested()) return;
      // An exception escaping a thread's function would terminate the process, so everything is
      // caught here.
      try {
        (void)SweepExpired();
      } catch (const std::exception& e) {
        logging::Default().Error("revocation sweep failed", {{"error", e.what()}});
      } catch (...) {
        logging::Default().Error("revocation sweep failed", {{"error", "unknown exception"}});
      }
    }
  });
}

void SessionStore::StopSweeper() {
  std::jthread t;
  {
    std::lock_guard lock(sweeper_mu_);
    // The thread is taken out under the lock but joined after its release: the loop must reacquire
    // sweeper_mu_ to leave its wait, so joining with the lock held would deadlock.
    t = std::move(sweeper_);
  }
  if (t.joinable()) {
    t.request_stop();
    t.join();
  }
}

}  // namespace qv::db
