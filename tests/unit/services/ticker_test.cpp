// Tests of the loop ticker: a stop ends the wait at once, whatever the period.
#include "services/ticker.h"

#include <gtest/gtest.h>

#include <thread>

namespace qv::services {
namespace {

using namespace std::chrono_literals;

TEST(ServicesHealTickerTest, StopEndsTheWait) {
  std::stop_source stop;
  Ticker ticker(std::chrono::hours(1));
  std::thread stopper([&] {
    std::this_thread::sleep_for(5ms);
    stop.request_stop();
  });
  EXPECT_FALSE(ticker.Wait(stop.get_token()));  // would otherwise wait an hour
  stopper.join();
  EXPECT_FALSE(ticker.Wait(stop.get_token()));  // already stopped: at once
}

}  // namespace
}  // namespace qv::services
