// Fixed-window request limits per client address, for the routes open to guessing or that cost
// money (login and set-up, the OpenID Connect endpoints, the billing webhook, the AI routes).
//
//   auto login = newRateLimiter(5, std::chrono::seconds(60));
//   group.POST("/auth/login", RateLimitMiddleware(login), LocalLogin);
//
// Design note: each limiter owns one sweeper thread. It wakes every sweep period (60 s by
// default) or at once when the limiter is destroyed, removes the visitors whose window has
// ended and sleeps again; the destructor stops and joins it, so a limiter can be made and
// dropped freely (tests, engines). Visitors are kept in a list ordered by the end of their
// window: every window has the same length and opens at the current monotonic time, so a new or
// renewed window always belongs at the back. The sweeper therefore only looks at the expired
// front, and when the hard cap on tracked addresses is reached the visitor whose window ends
// first is dropped (that client merely gets a fresh window early) so memory stays bounded
// however many addresses send requests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/clock.h"
#include "base/duration.h"
#include "http/context.h"

namespace qv::api {

// kDefaultMaxVisitors bounds the addresses one limiter tracks at once (about 10 MB at most).
inline constexpr size_t kDefaultMaxVisitors = 65536;

// RateLimiterOptions holds what tests replace.
struct RateLimiterOptions {
  const base::Clock* clock = nullptr;  // null: the system clock; must outlive the limiter
  base::Duration sweep_period = std::chrono::seconds(60);
  size_t max_visitors = kDefaultMaxVisitors;  // at least 1
  bool start_sweeper = true;                  // false: only Sweep() removes expired visitors
};

// visitor is one client address's current window.
struct visitor {
  int64_t count = 0;                              // requests seen in the window, refused included
  std::chrono::steady_clock::time_point resetAt;  // when the window ends
};

// rateLimiter counts requests per client address in fixed windows. Thread-safe: one mutex
// guards the map, and allow() and the sweeper hold it for the whole of their work.
class rateLimiter {
 public:
  rateLimiter(int64_t limit, base::Duration window, RateLimiterOptions options = {});
  // Stops and joins the sweeper.
  ~rateLimiter();
  rateLimiter(const rateLimiter&) = delete;
  rateLimiter& operator=(const rateLimiter&) = delete;

  // allow counts one request from `address` and tells whether it is within the budget. A
  // missing visitor, or one whose window has ended, opens a new window (count 1, ending one
  // window from now); otherwise the count grows by one, and the request is allowed while the
  // count is at most the limit. Refused requests count too but never extend the window.
  [[nodiscard]] bool allow(std::string_view address);

  // Sweep removes every visitor whose window ended before now and returns how many went.
  size_t Sweep();

  // Size returns the number of tracked addresses.
  size_t Size() const;

  int64_t Limit() const { return limit_; }
  base::Duration Window() const { return window_; }

 private:
  struct Entry {
    std::string address;
    visitor v;
  };
  using Order = std::list<Entry>;  // by v.resetAt, earliest first

  size_t SweepLocked(std::chrono::steady_clock::time_point now);
  void RunSweeper(std::stop_token stop);

  const int64_t limit_;
  const base::Duration window_;
  const RateLimiterOptions options_;
  const base::Clock& clock_;

  mutable std::mutex mu_;
  Order order_;                                                     // guarded by mu_
  std::unordered_map<std::string_view, Order::iterator> visitors_;  // keys view order_'s texts
  bool cap_warned_ = false;                                         // guarded by mu_

  std::mutex sweeper_mu_;
  std::condition_variable_any sweeper_cv_;
  std::jthread sweeper_;  // last member: stopped and joined before the rest goes
};

// newRateLimiter makes a limiter with an empty map and starts its sweeper.
std::shared_ptr<rateLimiter> newRateLimiter(int64_t limit, base::Duration window,
                                            RateLimiterOptions options = {});

// RateLimitMiddleware counts each request against `limiter` under the request's client
// address. Allowed: the chain runs. Refused: 429 {"error": "Too many requests. Please try again
// later."} and the chain stops (no Retry-After).
http::HandlerFunc RateLimitMiddleware(std::shared_ptr<rateLimiter> limiter);

// RateLimitMiddleware with a new limiter of its own.
http::HandlerFunc RateLimitMiddleware(int64_t limit, base::Duration window);

}  // namespace qv::api
