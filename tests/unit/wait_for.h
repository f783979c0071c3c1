// Polling for a condition that another thread makes true, in tests.
#pragma once

#include <chrono>
#include <thread>

namespace qv::testing {

// WaitFor polls `pred` every 2 ms until it holds or `limit` passes, and returns its last value.
// The limit only keeps a broken build from hanging; it measures nothing.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

}  // namespace qv::testing
