// Tests of the background lifecycle: one stop, every sleeper woken.
#include "services/lifecycle.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../db/db_test_util.h"
#include "../test_support.h"

namespace qv::services {
namespace {

using namespace std::chrono_literals;
using qv::testing::LogCapture;
using qv::testing::TempDir;

TEST(ServicesLifecycleTest, StopAllLogsAndCancelsOnceAcrossThreads) {
  LogCapture logs;
  Lifecycle lc;
  std::atomic<int> cancellations{0};
  std::stop_callback count(lc.Context(), [&] { cancellations++; });
  ASSERT_FALSE(lc.Stopped());

  std::vector<std::thread> callers;
  std::atomic<int> saw_stopped{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      lc.StopAll();
      // Every caller returns only once the stop has happened.
      if (lc.Stopped()) saw_stopped++;
    });
  }
  for (auto& t : callers) t.join();
  lc.StopAll();

  EXPECT_EQ(cancellations.load(), 1);
  EXPECT_EQ(saw_stopped.load(), 8);
  EXPECT_EQ(logs.WithMsg("stopping all background subsystems").size(), 1u);
  const auto records = logs.WithMsg("stopping all background subsystems");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "INFO");
}

TEST(ServicesLifecycleTest, StopWakesEverySleepingLoopAtOnce) {
  Lifecycle lc;
  constexpr int kLoops = 4;
  std::atomic<int> ticks{0};
  std::atomic<int> running{0};
  std::vector<std::thread> loops;
  for (int i = 0; i < kLoops; ++i) {
    loops.emplace_back([&, token = lc.Context()] {
      running++;
      // A period no test would ever sit through: only the stop can end these waits.
      while (InterruptibleSleep(token, 1h)) ticks++;
    });
  }
  while (running.load() < kLoops) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);  // let the loops reach their waits
  lc.StopAll();
  for (auto& t : loops) t.join();
  EXPECT_EQ(ticks.load(), 0);
}

TEST(ServicesLifecycleTest, SleepResults) {
  Lifecycle lc;
  EXPECT_TRUE(InterruptibleSleep(lc.Context(), 1ms)) << "a full period without a stop";
  EXPECT_TRUE(InterruptibleSleep(lc.Context(), -5s)) << "a negative period does not wait";
  EXPECT_TRUE(InterruptibleSleep(lc.Context(), std::chrono::nanoseconds::zero()));
  EXPECT_TRUE(InterruptibleSleep(lc.Context(), std::chrono::hours::min()));
  lc.StopAll();
  // A loop started after the stop sees it at once, whatever its period.
  EXPECT_FALSE(InterruptibleSleep(lc.Context(), 1h));
  EXPECT_FALSE(InterruptibleSleep(lc.Context(), std::chrono::nanoseconds::max()));
  EXPECT_FALSE(InterruptibleSleep(lc.Context(), 0s));
}

TEST(ServicesLifecycleTest, HugePeriodDoesNotOverflow) {
  Lifecycle lc;
  std::thread t([&] { EXPECT_FALSE(InterruptibleSleep(lc.Context(), std::chrono::hours::max())); });
  std::this_thread::sleep_for(10ms);
  lc.StopAll();
  t.join();
}

TEST(ServicesLifecycleTest, AStoppedLifecycleStaysStoppedForLaterLoops) {
  LogCapture logs;
  Lifecycle lifecycle;
  std::stop_token before = lifecycle.Context();
  lifecycle.StopAll();
  lifecycle.StopAll();
  EXPECT_TRUE(before.stop_requested());
  EXPECT_TRUE(lifecycle.Context().stop_requested());  // a token taken after the stop
  EXPECT_FALSE(InterruptibleSleep(lifecycle.Context(), 1h));
  EXPECT_EQ(logs.WithMsg("stopping all background subsystems").size(), 1u);
}

}  // namespace
}  // namespace qv::services
