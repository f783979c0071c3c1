// The Redis client: a small pool of blocking hiredis connections with per-command deadlines,
// and the start-up check that decides whether the program uses Redis at all.
//
//   auto client = qv::db::ConnectRedis(qv::db::RedisOptionsFromEnv());  // null: no Redis
//   if (client) (void)client->Set("key", "value", std::chrono::seconds(60));
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// ConnectRedis builds a client from `options` and sends PING with a 2-second deadline. On
// failure it logs WARN "Redis unavailable, falling back to in-memory JWT blacklist" with
// `error` and returns null; on success it logs INFO "Redis connected successfully.", opens the
// idle connections and returns the client.
std::shared_ptr<RedisClient> ConnectRedis(RedisOptions options);

}  // namespace qv::db
