// The Redis client (a small pool of hiredis connections with per-command deadlines) and the two
// short-lived stores of the session layer built on it: the token revocation list and the
// pending two-factor store. Both stores always keep their entries in process memory and, when
// Redis answered at start-up, also in Redis, so that instances sharing one Redis see each
// other's revocations. Redis keys (database 0):
//
//   "blacklist:" + token id         -> "true", expiring with the token
//   "2fa_pending:" + user id        -> the pending TOTP secret in the stored-secret form
//
//   qv::db::InitRedis();                                   // once, at start-up; never fails
//   (void)qv::db::RevokeToken(jti, std::chrono::seconds(900));
//   if (qv::db::IsTokenRevoked(jti)) ...;
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"

struct redisContext;

namespace qv::db {

using RedisDuration = std::chrono::nanoseconds;

// RedisOptions configures a RedisClient. The defaults are the program's: 100 connections with
// at least 10 kept idle, connect time-out 2 s, read and write time-outs 0.5 s each.
struct RedisOptions {
  std::string addr = "localhost:6379";  // "host:port" or "[v6addr]:port"
  std::string password;                 // AUTH on every new connection when non-empty
  size_t pool_size = 100;
  size_t min_idle = 10;
  RedisDuration connect_timeout = std::chrono::seconds(2);
  RedisDuration read_timeout = std::chrono::milliseconds(500);
  RedisDuration write_timeout = std::chrono::milliseconds(500);
  // How long a command waits for a free connection when all pool_size are in use; also capped
  // by the command's own deadline.
  RedisDuration pool_timeout = std::chrono::milliseconds(1500);
};

// RedisOptionsFromEnv reads REDIS_ADDR (default "localhost:6379" when unset or empty) and
// REDIS_PASSWORD (none when empty); the other fields keep their defaults.
RedisOptions RedisOptionsFromEnv();

// RedisReply is one decoded reply. Server error replies are not RedisReply values: they come
// back as errors.
struct RedisReply {
  enum class Type { kNil, kStatus, kString, kInteger, kArray };
  Type type = Type::kNil;
  std::string text;                  // kStatus, kString
  int64_t integer = 0;               // kInteger
  std::vector<RedisReply> elements;  // kArray
};

// RedisClient sends commands over a pool of blocking hiredis connections. Thread-safe: each
// command takes a connection of its own from the pool for its whole duration.
//
// Deadlines: a command may carry an overall deadline; connecting (and AUTH), writing and
// reading are each bounded by their own time-out and by what is left of that deadline. A
// connection on which anything failed or timed out is closed, never reused, so a late reply can
// never answer a later command; the next command connects afresh. Idle connections that show
// readable data or a closed peer are dropped before use. Writes never raise SIGPIPE, whatever
// the process's signal disposition. Error texts start with "redis: " and never carry command
// arguments (so neither secrets nor the password reach them).
class RedisClient {
 public:
  explicit RedisClient(RedisOptions options);
  // Closes the pool. No command may be running.
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  const std::string& Addr() const { return options_.addr; }

  // Do sends one command (`argv[0]` the command name) and waits for its reply, within
  // `deadline` when given. Errors: connection or I/O failures, "redis: i/o timeout",
  // "redis: connection pool timeout", "redis: client is closed", or the server's error reply.
  [[nodiscard]] std::expected<RedisReply, std::string> Do(
      const std::vector<std::string>& argv, std::optional<RedisDuration> deadline = std::nullopt);

  // Ping sends PING and expects PONG.
  [[nodiscard]] std::expected<void, std::string> Ping(
      std::optional<RedisDuration> deadline = std::nullopt);

  // Set stores `value` under `key` expiring after `expiry` (rounded up to whole milliseconds;
  // must be positive).
  [[nodiscard]] std::expected<void, std::string> Set(
      std::string_view key, std::string_view value, RedisDuration expiry,
      std::optional<RedisDuration> deadline = std::nullopt);

  // Get returns the value under `key`, or nullopt when the key does not exist.
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> Get(
      std::string_view key, std::optional<RedisDuration> deadline = std::nullopt);

  // Del removes `key` and returns how many keys went (0 or 1).
  [[nodiscard]] std::expected<int64_t, std::string> Del(
      std::string_view key, std::optional<RedisDuration> deadline = std::nullopt);

  // FillIdle opens connections until min_idle of them are idle (within pool_size), stopping at
  // the first one that fails.
  void FillIdle();

  // Close closes every idle connection and makes all later commands fail with
  // "redis: client is closed"; connections in use are closed when their command ends. A second
  // Close does nothing. Never fails today; the result is kept for the shut-down's report.
  [[nodiscard]] std::expected<void, std::string> Close();

  // IdleCount and OpenCount report the pool's idle connections and all it holds (idle and in
  // use).
  size_t IdleCount() const;
  size_t OpenCount() const;

 private:
  class Deadline;

  [[nodiscard]] std::expected<redisContext*, std::string> Dial(const Deadline& deadline);
  [[nodiscard]] std::expected<redisContext*, std::string> Acquire(const Deadline& deadline);
  void Release(redisContext* ctx, bool reusable);
  [[nodiscard]] std::expected<RedisReply, std::string> RunOn(redisContext* ctx,
                                                             const std::vector<std::string>& argv,
                                                             const Deadline& deadline,
                                                             bool& reusable) const;

  RedisOptions options_;
  std::string host_;  // empty when addr did not parse
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<redisContext*> idle_;  // guarded by mu_
  size_t open_ = 0;                  // guarded by mu_: idle plus in use plus being dialled
  bool closed_ = false;              // guarded by mu_
};

// Pending2FAEntry is a pending (not yet confirmed) TOTP secret held in memory.
struct Pending2FAEntry {
  std::string Secret;     // the TOTP secret as given
  int64_t ExpiresAt = 0;  // Unix seconds
};

// SessionStoreOptions holds what tests replace: the clock, the sweeper's period, the lookup
// deadlines, and the functions that turn a pending secret into its stored form and back
// (by default the process's EncryptKey and DecryptKey).
struct SessionStoreOptions {
  const base::Clock* clock = nullptr;  // null: the system clock
  RedisDuration sweep_period = std::chrono::minutes(10);
  RedisDuration revoked_lookup_deadline = std::chrono::milliseconds(50);
  RedisDuration pending_lookup_deadline = std::chrono::milliseconds(100);
  std::function<std::expected<std::string, std::string>(std::string_view)> seal;
  std::function<std::expected<std::string, std::string>(std::string_view)> open;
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

// ConnectRedis builds a client from `options` and sends PING with a 2-second deadline. On
// failure it logs WARN "Redis unavailable, falling back to in-memory JWT blacklist" with
// `error` and returns null; on success it logs INFO "Redis connected successfully.", opens the
// idle connections and returns the client.
std::shared_ptr<RedisClient> ConnectRedis(RedisOptions options);

// InitRedis decides the process-wide client once, from RedisOptionsFromEnv() through
// ConnectRedis, builds the process-wide SessionStore around it and starts its sweeper. Never
// fails; without Redis everything works from memory. Later calls do nothing.
void InitRedis();

// Sessions returns the process-wide store. Before InitRedis it is created memory-only, and
// InitRedis then changes nothing. The store is never destroyed: its sweeper runs until the
// process ends.
SessionStore& Sessions();

// Redis returns the process-wide client, or null when Redis did not answer at start-up.
RedisClient* Redis();

// CloseRedis closes the process-wide client when there is one (the shut-down sequence).
[[nodiscard]] std::expected<void, std::string> CloseRedis();

// The process-wide store's operations (see SessionStore).
[[nodiscard]] std::expected<void, std::string> RevokeToken(std::string_view id,
                                                           RedisDuration lifetime);
bool IsTokenRevoked(std::string_view id);
[[nodiscard]] std::expected<void, std::string> Store2FAPending(int64_t user_id,
                                                               std::string_view secret,
                                                               RedisDuration ttl);
[[nodiscard]] std::expected<std::string, std::string> Get2FAPending(int64_t user_id);
void Delete2FAPending(int64_t user_id);

}  // namespace qv::db
