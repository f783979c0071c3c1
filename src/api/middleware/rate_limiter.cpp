// Fixed-window request limits per client address, with a sweeper thread per limiter.
#include "api/middleware/rate_limiter.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>

#include "logging/logger.h"

namespace qv::api {

// Limits requests per client address by pairing a hash map, for lookup, with a list ordered by
// window end, for expiry. Each request goes from the middleware to allow(), which counts it in an
// open window, renews an ended one or adds an entry, while a background thread sweeps ended
// windows. The map's keys view texts inside the list's nodes, so an entry must enter the list
// first and leave the map first.
rateLimiter::rateLimiter(int64_t limit, base::Duration window, RateLimiterOptions options)
    : limit_(limit),
      window_(window),
      options_(options),
      clock_(options.clock != nullptr ? *options.clock : base::SystemClock::Instance()) {
  if (options_.start_sweeper) {
    sweeper_ = std::jthread([this](std::stop_token stop) { RunSweeper(stop); });
  }
}

rateLimiter::~rateLimiter() {
  if (sweeper_.joinable()) {
    sweeper_.request_stop();
    sweeper_.join();
  }
}

bool rateLimiter::allow(std::string_view address) {
  const auto now = clock_.Steady();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = visitors_.find(address);
  // A window still counts at the very instant it ends, which matches the strict comparison in
  // SweepLocked.
  if (it != visitors_.end() && !(now > it->second->v.resetAt)) {
    visitor& v = it->second->v;
    ++v.count;
    // With a limit of 5, the sixth request makes the count 6 and is refused.
    return v.count <= limit_;
  }
  // A new window: it ends after every window already open, so it goes to the back.
  if (it != visitors_.end()) {
    // Splicing relinks the node without moving it, so the map's iterator and key stay valid.
    order_.splice(order_.end(), order_, it->second);
    order_.back().v = visitor{.count = 1, .resetAt = now + window_};
    return 1 <= limit_;
  }
  // The floor of 1 keeps a cap of 0 from popping an empty list below.
  if (visitors_.size() >= std::max<size_t>(options_.max_visitors, 1)) {
    SweepLocked(now);
    while (visitors_.size() >= std::max<size_t>(options_.max_visitors, 1)) {
      visitors_.erase(order_.front().address);
      order_.pop_front();
      if (!cap_warned_) {
        cap_warned_ = true;
        logging::Default().Warn("rate limiter at its address cap; dropping the oldest windows",
                                {{"max_visitors", static_cast<int64_t>(options_.max_visitors)}});
      }
    }
  }
  order_.push_back(
      Entry{.address = std::string(address), .v = visitor{.count = 1, .resetAt = now + window_}});
  auto last = std::prev(order_.end());
  visitors_.emplace(std::string_view(last->address), last);
  return 1 <= limit_;
}

size_t rateLimiter::SweepLocked(std::chrono::steady_clock::time_point now) {
  size_t removed = 0;
  // The first window still open ends the scan, as those behind it end no earlier.
  while (!order_.empty() && order_.front().v.resetAt < now) {
    visitors_.erase(order_.front().address);
    order_.pop_front();
    ++removed;
  }
  return removed;
}

size_t rateLimiter::Sweep() {
  const auto now = clock_.Steady();
  std::lock_guard<std::mutex> lock(mu_);
  return SweepLocked(now);
}

size_t rateLimiter::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return visitors_.size();
}

void rateLimiter::RunSweeper(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock<std::mutex> lock(sweeper_mu_);
      // The predicate is constantly false, so only the timeout or a stop request ends the wait.
      sweeper_cv_.wait_for(lock, stop, options_.sweep_period, [] { return false; });
    }
    if (stop.stop_requested()) return;
    // An exception leaving the thread function would terminate the process.
    try {
      Sweep();
    } catch (const std::exception& e) {
      logging::Default().Error("rate limiter sweep failed", {{"error", std::string(e.what())}});
    } catch (...) {
      logging::Default().Error("rate limiter sweep failed", {{"error", "unknown failure"}});
    }
  }
}

std::shared_ptr<rateLimiter> newRateLimiter(int64_t limit, base::Duration window,
                                            RateLimiterOptions options) {
  return std::make_shared<rateLimiter>(limit, window, options);
}

http::HandlerFunc RateLimitMiddleware(std::shared_ptr<rateLimiter> limiter) {
  return [limiter = std::move(limiter)](http::Context& c) {
    if (!limiter->allow(c.ClientIP())) {
      c.AbortWithStatusJSON(429, {{"error", "Too many requests. Please try again later."}});
      return;
    }
    c.Next();
  };
}

// Every call makes a separate budget; routes that should share one must pass the same limiter.
http::HandlerFunc RateLimitMiddleware(int64_t limit, base::Duration window) {
  return RateLimitMiddleware(newRateLimiter(limit, window));
}

}  // namespace qv::api
