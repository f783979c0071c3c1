// The real clock and the hand-driven clock for tests.
#include "base/clock.h"

namespace qv::base {

std::chrono::system_clock::time_point SystemClock::Now() const {
  return std::chrono::system_clock::now();
}

std::chrono::steady_clock::time_point SystemClock::Steady() const {
  return std::chrono::steady_clock::now();
}

const Clock& SystemClock::Instance() {
  // A function-local static is built on the first call, even when several threads make it at once.
  static const SystemClock clock;
  return clock;
}

// The steady time starts one hour past its epoch, so subtracting up to an hour from it does not go
// negative.
FakeClock::FakeClock(std::chrono::system_clock::time_point start)
    : now_(start), steady_(std::chrono::steady_clock::time_point(std::chrono::hours(1))) {}

std::chrono::system_clock::time_point FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::chrono::steady_clock::time_point FakeClock::Steady() const {
  std::lock_guard lock(mu_);
  return steady_;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  // The cast truncates toward zero: on a clock with microsecond ticks, 1500 ns adds 1 µs.
  now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

}  // namespace qv::base
