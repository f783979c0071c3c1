// Fixed-rate ticks with dropped missed ticks, waiting interruptibly.
#include "services/ticker.h"

#include <algorithm>

#include "services/lifecycle.h"

namespace qv::services {

namespace {

// A century stands for "never": adding it to the steady clock cannot overflow.
constexpr std::chrono::nanoseconds kLongestPeriod = std::chrono::hours(24 * 365 * 100);

}  // namespace

Ticker::Ticker(std::chrono::nanoseconds period)
    : period_(std::clamp<std::chrono::nanoseconds>(period, std::chrono::milliseconds(1),
                                                   kLongestPeriod)),
      next_(std::chrono::steady_clock::now() + period_) {}

bool Ticker::Wait(std::stop_token token) {
  if (token.stop_requested()) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now >= next_) {
    // The caller overran at least one tick: deliver one now and skip the others.
    const auto missed = (now - next_) / period_;
    next_ += period_ * (missed + 1);
    return true;
  }
  if (!InterruptibleSleep(token, next_ - now)) return false;
  next_ += period_;
  return true;
}

}  // namespace qv::services
