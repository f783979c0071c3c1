// The shared lifecycle of the background loops.
#include "services/lifecycle.h"

#include <condition_variable>

#include "logging/logger.h"

namespace qv::services {

void Lifecycle::StopAll() {
  std::call_once(once_, [this] {
    logging::ForDomain("control", "lifecycle").Info("stopping all background subsystems");
    source_.request_stop();
  });
}

bool detail::InterruptibleSleepFor(std::stop_token token, std::chrono::nanoseconds d) {
  if (token.stop_requested()) return false;
  if (d <= std::chrono::nanoseconds::zero()) return true;
  // A century stands for "for ever" without overflowing the steady clock.
  if (d > kForever) d = kForever;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  // The predicate never holds: only the period's end or the stop signal ends the wait (a
  // spurious wake-up waits again for the rest of the period).
  cv.wait_for(lock, token, d, [] { return false; });
  return !token.stop_requested();
}

}  // namespace qv::services
