// An injectable clock, so that timed behaviour can be tested without waiting.
#pragma once

#include <chrono>
#include <mutex>

namespace qv::base {

class Clock {
 public:
  virtual ~Clock() = default;
  // Now returns the wall-clock time.
  virtual std::chrono::system_clock::time_point Now() const = 0;
  // Steady returns a monotonic time for measuring intervals.
  virtual std::chrono::steady_clock::time_point Steady() const = 0;
};

// SystemClock reads the real clocks.
class SystemClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override;
  std::chrono::steady_clock::time_point Steady() const override;
  // Instance returns the process-wide system clock.
  static const Clock& Instance();
};

// FakeClock only moves when told to. Thread-safe.
class FakeClock : public Clock {
 public:
  explicit FakeClock(
      std::chrono::system_clock::time_point start =
          std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
  std::chrono::system_clock::time_point Now() const override;
  std::chrono::steady_clock::time_point Steady() const override;
  // Advance moves both clocks forward by `d`.
  void Advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point now_;
  std::chrono::steady_clock::time_point steady_;
};

}  // namespace qv::base
