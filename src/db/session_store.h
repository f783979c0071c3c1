// The two short-lived stores of the session layer: the token revocation list and the pending
// two-factor store. Both always keep their entries in process memory and, when the store has a
// Redis client, also in Redis, so that instances sharing one Redis see each other's
// revocations. Redis keys (database 0):
//
//   "blacklist:" + token id         -> "true", expiring with the token
//   "2fa_pending:" + user id        -> the pending TOTP secret in the stored-secret form
//
//   qv::db::SessionStore store(qv::db::ConnectRedis(options));  // a null client: memory only
//   (void)store.RevokeToken(jti, std::chrono::seconds(900));
//   if (store.IsTokenRevoked(jti)) ...;
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/clock.h"
#include "crypto/secrets.h"
#include "db/redis_client.h"

namespace qv::db {

// Pending2FAEntry is a pending (not yet confirmed) TOTP secret held in memory.
struct Pending2FAEntry {
  std::string Secret;     // the TOTP secret as given
  int64_t ExpiresAt = 0;  // Unix seconds
};

// SessionStoreOptions: the clock, the sweeper's period, the lookup deadlines, the cipher that
// seals pending secrets (the server's master key; off without one), and, for tests, the
// functions that turn a pending secret into its stored form and back (by default the cipher's
// Encrypt and Decrypt).
struct SessionStoreOptions {
  crypto::SecretCipher cipher;
  const base::Clock* clock = nullptr;  // null: the system clock
  RedisDuration sweep_period = std::chrono::minutes(10);
  RedisDuration revoked_lookup_deadline = std::chrono::milliseconds(50);
  RedisDuration pending_lookup_deadline = std::chrono::milliseconds(100);
  std::function<std::expected<std::string, std::string>(std::string_view)> seal = {};
  std::function<std::expected<std::string, std::string>(std::string_view)> open = {};
};

// SessionStore is the revocation list and the pending two-factor store. Memory is always
// written and read first; Redis, when the store has a client, is the second source. All
// methods are safe to call from any thread at once; the two maps each have their own lock and
// no Redis call is made while one is held.
//
// Design note: the sweeper is one thread owned by the store (StartSweeper). It wakes every
// sweep_period, or at once when the store stops it, removes expired revocations from memory and
// sleeps again; a failure in a sweep is logged and the loop goes on. The destructor stops and
// joins it. The pending map has no sweeper: an expired entry goes at its next lookup.
class SessionStore {
 public:
  // `redis` may be null: memory only.
  explicit SessionStore(std::shared_ptr<RedisClient> redis, SessionStoreOptions options = {});
  ~SessionStore();
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // Redis returns the store's client, or null.
  RedisClient* Redis() const { return redis_.get(); }

  // RevokeToken records token `id` as revoked until now + `lifetime` (whole Unix seconds),
  // replacing an earlier entry, then, with a client, SETs "blacklist:" + id to "true" expiring
  // after `lifetime` under the client's own time-outs and returns that command's error. A
  // lifetime of zero or less writes nothing to Redis (the token has expired already).
  [[nodiscard]] std::expected<void, std::string> RevokeToken(std::string_view id,
                                                             RedisDuration lifetime);

  // IsTokenRevoked answers from memory when it holds an unexpired entry (an expired one is
  // removed), else from Redis ("blacklist:" + id exists), bounded by the revoked-lookup
  // deadline (50 ms). A Redis time-out or error counts as not revoked.
  bool IsTokenRevoked(std::string_view id);

  // Store2FAPending keeps `secret` for user `user_id` for `ttl`, replacing an earlier one, and,
  // with a client, SETs "2fa_pending:" + user id to the secret's stored form expiring after
  // `ttl`. A failure to encrypt is returned and nothing is written to Redis; a Redis failure is
  // returned too (the memory entry stays). A ttl of zero or less removes the Redis key instead,
  // so no earlier secret survives there.
  [[nodiscard]] std::expected<void, std::string> Store2FAPending(int64_t user_id,
                                                                 std::string_view secret,
                                                                 RedisDuration ttl);

  // Get2FAPending returns the pending secret from memory when unexpired (an expired entry is
  // removed), else from Redis when a value comes back within the pending-lookup deadline
  // (100 ms) and opens as a stored secret; otherwise the error
  // "no pending 2FA secret found".
  [[nodiscard]] std::expected<std::string, std::string> Get2FAPending(int64_t user_id);

  // Delete2FAPending forgets the user's pending secret in memory and, with a client, DELs the
  // key (outcome not examined).
  void Delete2FAPending(int64_t user_id);

  // SweepExpired removes every revocation whose expiry is earlier than the current Unix second
  // and returns how many went.
  size_t SweepExpired();

  // StartSweeper starts the sweeper thread (once; later calls do nothing). StopSweeper stops
  // and joins it.
  void StartSweeper();
  void StopSweeper();

  // LocalBlacklistSize returns the number of revocations held in memory.
  size_t LocalBlacklistSize() const;

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <typename V>
  using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

  int64_t UnixNow() const;
  int64_t UnixAfter(RedisDuration d) const;

  const std::shared_ptr<RedisClient> redis_;
  const SessionStoreOptions options_;
  const base::Clock& clock_;

  mutable std::mutex blacklist_mu_;
  TextMap<int64_t> localBlacklist_;  // token id -> expiry (Unix seconds); guarded by blacklist_mu_
  mutable std::mutex pending_mu_;
  TextMap<Pending2FAEntry> pending2FACache_;  // "2fa_pending:<id>" -> entry; guarded by pending_mu_

  std::mutex sweeper_mu_;
  std::condition_variable_any sweeper_cv_;
  std::jthread sweeper_;
};

}  // namespace qv::db
