// Ticker: fixed-rate wake-ups for a background loop that also stops on a stop token.
//
//   Ticker ticker(std::chrono::seconds(10));
//   while (ticker.Wait(token)) RunPass();   // first pass one period after construction
//
// Design note: ticks fall at start + k * period on the steady clock. A loop that was busy past
// one or more ticks gets the first of them at once and the rest are dropped, so a slow pass is
// followed by exactly one immediate pass and never by a burst. Waiting goes through
// InterruptibleSleep, so a stop wakes the loop whatever its period.
#pragma once

#include <chrono>
#include <stop_token>

namespace qv::services {

class Ticker {
 public:
  // Ticker starts the schedule now; the first tick is one `period` away. A period below one
  // millisecond counts as one millisecond, one beyond a century as a century.
  explicit Ticker(std::chrono::nanoseconds period);

  // Wait blocks until the next tick (true) or until `token` is stopped (false, also when it was
  // stopped before the call). Not thread-safe: one loop owns one ticker.
  bool Wait(std::stop_token token);

 private:
  std::chrono::nanoseconds period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace qv::services
