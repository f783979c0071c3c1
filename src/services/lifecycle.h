// The host services' shared lifecycle: one stop signal for every background loop.
//
//   while (!token.stop_requested()) {
//     RunOneTick();
//     if (!qv::services::InterruptibleSleep(token, period)) break;  // stopped
//   }
//   log.Info("loop stopped");
//
// Design note: the lifecycle is a std::stop_source. Every loop waits with InterruptibleSleep,
// which blocks on a condition variable that a stop callback notifies, so one request_stop wakes
// every waiting loop at once, whatever its period. The stop runs once (std::call_once); later
// calls return after the first has finished. Nothing waits for the loops to end: the entry
// function gives them a short grace period. The server's lifecycle belongs to its owner (the App
// in src/main), which hands its token to every loop it starts; tests build their own.
#pragma once

#include <chrono>
#include <mutex>
#include <stop_token>
#include <utility>

namespace qv::services {

// Lifecycle is one cancellable context for a set of background loops. Thread-safe.
class Lifecycle {
 public:
  Lifecycle() = default;
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Context returns the token whose stop signal the loops wait on.
  std::stop_token Context() const { return source_.get_token(); }

  // StopAll signals stop once: the first call logs "stopping all background subsystems"
  // (domain "control", component "lifecycle") and wakes every waiter; later calls, from any
  // thread, return once the first has finished and log nothing.
  void StopAll();

  // Stopped tells whether StopAll has run.
  bool Stopped() const { return source_.stop_requested(); }

 private:
  std::stop_source source_;
  std::once_flag once_;
};

// InterruptibleSleep waits `d` or until `token` is stopped, whichever comes first. Returns
// true when the whole period passed, false when the stop signal came (also when it had come
// before the call). A negative period does not wait.
// Any duration type is accepted; periods beyond a century are cut to a century before they are
// converted, so even std::chrono::hours::max() cannot overflow into a short wait.
template <typename Rep, typename Period>
bool InterruptibleSleep(std::stop_token token, std::chrono::duration<Rep, Period> d);

namespace detail {
inline constexpr std::chrono::hours kForever{24 * 365 * 100};
bool InterruptibleSleepFor(std::stop_token token, std::chrono::nanoseconds d);
}  // namespace detail

template <typename Rep, typename Period>
bool InterruptibleSleep(std::stop_token token, std::chrono::duration<Rep, Period> d) {
  using D = std::chrono::duration<Rep, Period>;
  const D forever = std::chrono::duration_cast<D>(detail::kForever);
  if (d > forever) d = forever;
  if (d < D::zero()) d = D::zero();
  return detail::InterruptibleSleepFor(std::move(token),
                                       std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

}  // namespace qv::services
