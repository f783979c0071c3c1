// The hiredis connection pool: leasing connections, per-phase deadlines, replies, and the
// start-up connection check.
//
// Design note: a redisContext is not thread-safe, so every command leases one context for its
// whole round trip. Acquire takes an idle context under the pool mutex, or reserves a slot and
// dials outside the mutex, or waits on the condition variable for a release (bounded by the pool
// time-out and the command's deadline). After the command, Release puts the context back only
// when the round trip completed cleanly; a context that saw an I/O error, a time-out or a
// protocol error is freed, so a reply that arrives late dies with its socket. All socket waits
// use SO_RCVTIMEO/SO_SNDTIMEO (redisSetTimeout), re-armed before every read and write with what
// is left of the phase's budget, so no command blocks past its deadline.
#include "db/redis_client.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "config/settings.h"
#include "logging/logger.h"

namespace qv::db {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kInitPingDeadline = std::chrono::seconds(2);

std::string Err(std::string_view text) { return "redis: " + std::string(text); }

timeval ToTimeval(RedisDuration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us < 1) us = 1;  // zero would mean "wait forever" to the socket layer
  timeval tv;
  tv.tv_sec = static_cast<time_t>(us / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
  return tv;
}

// SigpipeGuard keeps a write to a peer that has gone from raising SIGPIPE in this thread:
// SIGPIPE is blocked for the guard's life and, when the write failed with EPIPE, the signal it
// left pending is taken back before the old mask returns. A SIGPIPE already pending before the
// guard is left alone.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
  }
  ~SigpipeGuard() {
    if (got_epipe_ && !was_pending_) {
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_set_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  void NoteEpipe() { got_epipe_ = true; }

 private:
  sigset_t pipe_set_;
  sigset_t old_mask_;
  bool was_pending_ = false;
  bool got_epipe_ = false;
};

RedisReply Convert(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = RedisReply::Type::kString;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = RedisReply::Type::kStatus;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = RedisReply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::Type::kArray;
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      out.type = RedisReply::Type::kNil;
      break;
  }
  return out;
}

// IdleLooksUsable tells whether an idle connection can take a command: nothing may be waiting on
// it, neither data (a stray reply) nor a hang-up from the server.
bool IdleLooksUsable(redisContext* ctx) {
  pollfd p{};
  p.fd = ctx->fd;
  p.events = POLLIN | POLLRDHUP;
  return ::poll(&p, 1, 0) == 0;
}

bool ParseAddr(std::string_view addr, std::string& host, int& port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon);
  std::string_view p = addr.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.find_first_of("[]") != std::string_view::npos) return false;
  int value = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  if (ec != std::errc() || end != p.data() + p.size() || value < 1 || value > 65535) return false;
  host = h.empty() ? "localhost" : std::string(h);
  port = value;
  return true;
}

}  // namespace

// ---- RedisClient ----

// Deadline is an optional overall end point for one command.
class RedisClient::Deadline {
 public:
  explicit Deadline(std::optional<RedisDuration> d) {
    if (d) at_ = SteadyClock::now() + *d;
  }
  // PhaseEnd is when a phase starting now and allowed `limit` must end.
  SteadyClock::time_point PhaseEnd(RedisDuration limit) const {
    auto end = SteadyClock::now() + limit;
    return at_ && *at_ < end ? *at_ : end;
  }

 private:
  std::optional<SteadyClock::time_point> at_;
};

RedisOptions RedisOptionsFromEnv() {
  RedisOptions o;
  o.addr = config::RedisAddr();
  o.password = config::RedisPassword();
  return o;
}

RedisClient::RedisClient(RedisOptions options) : options_(std::move(options)) {
  if (!ParseAddr(options_.addr, host_, port_)) host_.clear();
}

RedisClient::~RedisClient() { (void)Close(); }

std::expected<RedisReply, std::string> RedisClient::RunOn(redisContext* ctx,
                                                          const std::vector<std::string>& argv,
                                                          const Deadline& deadline,
                                                          bool& reusable) const {
  reusable = false;
  std::vector<const char*> args;
  std::vector<size_t> lens;
  args.reserve(argv.size());
  lens.reserve(argv.size());
  for (const auto& a : argv) {
    args.push_back(a.data());
    lens.push_back(a.size());
  }
  if (redisAppendCommandArgv(ctx, static_cast<int>(args.size()), args.data(), lens.data()) !=
      REDIS_OK) {
    return std::unexpected(Err("cannot build command"));
  }

  // Write phase.
  const auto write_end = deadline.PhaseEnd(options_.write_timeout);
  for (int done = 0; !done;) {
    auto left = write_end - SteadyClock::now();
    if (left <= RedisDuration::zero()) return std::unexpected(Err("i/o timeout"));
    if (redisSetTimeout(ctx, ToTimeval(left)) != REDIS_OK) return std::unexpected(Err(ctx->errstr));
    SigpipeGuard guard;
    if (redisBufferWrite(ctx, &done) != REDIS_OK) {
      int e = errno;
      if (e == EPIPE) guard.NoteEpipe();
      if (e == EAGAIN || e == EWOULDBLOCK) return std::unexpected(Err("i/o timeout"));
      return std::unexpected(Err(ctx->errstr));
    }
  }

  // Read phase.
  const auto read_end = deadline.PhaseEnd(options_.read_timeout);
  void* raw = nullptr;
  for (;;) {
    if (redisGetReplyFromReader(ctx, &raw) != REDIS_OK) return std::unexpected(Err(ctx->errstr));
    if (raw != nullptr) break;
    auto left = read_end - SteadyClock::now();
    if (left <= RedisDuration::zero()) return std::unexpected(Err("i/o timeout"));
    if (redisSetTimeout(ctx, ToTimeval(left)) != REDIS_OK) return std::unexpected(Err(ctx->errstr));
    if (redisBufferRead(ctx) != REDIS_OK) {
      int e = errno;
      if (ctx->err == REDIS_ERR_IO && (e == EAGAIN || e == EWOULDBLOCK)) {
        return std::unexpected(Err("i/o timeout"));
      }
      return std::unexpected(Err(ctx->errstr));
    }
  }
  auto* reply = static_cast<redisReply*>(raw);
  reusable = true;  // a complete reply leaves the connection in step
  if (reply->type == REDIS_REPLY_ERROR) {
    std::string text(reply->str, reply->len);
    freeReplyObject(reply);
    return std::unexpected(Err(text));
  }
  RedisReply out = Convert(reply);
  freeReplyObject(reply);
  return out;
}

std::expected<redisContext*, std::string> RedisClient::Dial(const Deadline& deadline) {
  if (host_.empty()) return std::unexpected(Err("invalid address \"" + options_.addr + "\""));
  auto left = deadline.PhaseEnd(options_.connect_timeout) - SteadyClock::now();
  if (left <= RedisDuration::zero()) return std::unexpected(Err("i/o timeout"));
  redisContext* ctx = redisConnectWithTimeout(host_.c_str(), port_, ToTimeval(left));
  if (ctx == nullptr) return std::unexpected(Err("cannot allocate connection"));
  if (ctx->err != 0) {
    std::string text = Err("dial " + options_.addr + ": " + ctx->errstr);
    redisFree(ctx);
    return std::unexpected(text);
  }
  if (!options_.password.empty()) {
    bool reusable = false;
    auto auth = RunOn(ctx, {"AUTH", options_.password}, deadline, reusable);
    if (!auth) {
      redisFree(ctx);
      return std::unexpected(Err("AUTH failed: ") + auth.error().substr(7));
    }
  }
  return ctx;
}

std::expected<redisContext*, std::string> RedisClient::Acquire(const Deadline& deadline) {
  const auto wait_end = deadline.PhaseEnd(options_.pool_timeout);
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return std::unexpected(Err("client is closed"));
    if (!idle_.empty()) {
      redisContext* ctx = idle_.back();
      idle_.pop_back();
      lock.unlock();
      if (IdleLooksUsable(ctx)) return ctx;
      redisFree(ctx);
      lock.lock();
      --open_;
      continue;
    }
    if (open_ < options_.pool_size) {
      ++open_;
      lock.unlock();
      auto ctx = Dial(deadline);
      if (!ctx) {
        lock.lock();
        --open_;
        cv_.notify_one();
      }
      return ctx;
    }
    if (cv_.wait_until(lock, wait_end) == std::cv_status::timeout && idle_.empty() &&
        open_ >= options_.pool_size && !closed_) {
      return std::unexpected(Err("connection pool timeout"));
    }
  }
}

void RedisClient::Release(redisContext* ctx, bool reusable) {
  {
    std::lock_guard lock(mu_);
    if (reusable && !closed_) {
      idle_.push_back(ctx);
      cv_.notify_one();
      return;
    }
    --open_;
    cv_.notify_one();
  }
  redisFree(ctx);
}

std::expected<RedisReply, std::string> RedisClient::Do(const std::vector<std::string>& argv,
                                                       std::optional<RedisDuration> deadline) {
  if (argv.empty()) return std::unexpected(Err("empty command"));
  Deadline dl(deadline);
  auto ctx = Acquire(dl);
  if (!ctx) return std::unexpected(ctx.error());
  bool reusable = false;
  auto reply = RunOn(*ctx, argv, dl, reusable);
  Release(*ctx, reusable);
  return reply;
}

std::expected<void, std::string> RedisClient::Ping(std::optional<RedisDuration> deadline) {
  auto r = Do({"PING"}, deadline);
  if (!r) return std::unexpected(r.error());
  if (r->type != RedisReply::Type::kStatus || r->text != "PONG") {
    return std::unexpected(Err("unexpected reply to PING"));
  }
  return {};
}

std::expected<void, std::string> RedisClient::Set(std::string_view key, std::string_view value,
                                                  RedisDuration expiry,
                                                  std::optional<RedisDuration> deadline) {
  if (expiry <= RedisDuration::zero()) return std::unexpected(Err("expiry must be positive"));
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(expiry).count();
  auto r = Do({"SET", std::string(key), std::string(value), "PX", std::to_string(ms)}, deadline);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<std::optional<std::string>, std::string> RedisClient::Get(
    std::string_view key, std::optional<RedisDuration> deadline) {
  auto r = Do({"GET", std::string(key)}, deadline);
  if (!r) return std::unexpected(r.error());
  if (r->type == RedisReply::Type::kNil) return std::optional<std::string>();
  if (r->type != RedisReply::Type::kString) return std::unexpected(Err("unexpected reply to GET"));
  return std::optional<std::string>(std::move(r->text));
}

std::expected<int64_t, std::string> RedisClient::Del(std::string_view key,
                                                     std::optional<RedisDuration> deadline) {
  auto r = Do({"DEL", std::string(key)}, deadline);
  if (!r) return std::unexpected(r.error());
  return r->integer;
}

void RedisClient::FillIdle() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || idle_.size() >= options_.min_idle || open_ >= options_.pool_size) return;
      ++open_;
    }
    auto ctx = Dial(Deadline(std::nullopt));
    if (!ctx) {
      std::lock_guard lock(mu_);
      --open_;
      cv_.notify_one();
      return;
    }
    Release(*ctx, true);
  }
}

std::expected<void, std::string> RedisClient::Close() {
  std::vector<redisContext*> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    idle.swap(idle_);
    open_ -= idle.size();
    cv_.notify_all();
  }
  for (redisContext* ctx : idle) redisFree(ctx);
  return {};
}

size_t RedisClient::IdleCount() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

size_t RedisClient::OpenCount() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::shared_ptr<RedisClient> ConnectRedis(RedisOptions options) {
  auto client = std::make_shared<RedisClient>(std::move(options));
  if (auto ping = client->Ping(kInitPingDeadline); !ping) {
    logging::Default().Warn("Redis unavailable, falling back to in-memory JWT blacklist",
                            {{"error", ping.error()}});
    (void)client->Close();
    return nullptr;
  }
  logging::Default().Info("Redis connected successfully.");
  client->FillIdle();
  return client;
}

}  // namespace qv::db
