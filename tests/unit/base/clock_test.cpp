// Tests for the injectable clocks.
#include "base/clock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qv::base {
namespace {

using namespace std::chrono_literals;

// Checks that FakeClock moves its wall time and its steady time together and only through Advance,
// and that SystemClock hands out one shared instance whose steady time does not go back. The
// default fake start is a fixed instant, so tests built on it are repeatable.
TEST(BaseClockTest, FakeClockMovesOnlyWhenAdvanced) {
  FakeClock clock;
  const auto start = clock.Now();
  const auto steady = clock.Steady();
  EXPECT_EQ(start, std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
  EXPECT_EQ(clock.Now(), start);
  EXPECT_EQ(clock.Steady(), steady);

  clock.Advance(90s);
  EXPECT_EQ(clock.Now() - start, 90s);
  EXPECT_EQ(clock.Steady() - steady, 90s);

  clock.Advance(1ns);
  EXPECT_EQ(clock.Now() - start, 90s + 1ns);
  EXPECT_EQ(clock.Steady() - steady, 90s + 1ns);
}

TEST(BaseClockTest, FakeClockStartsWhereTold) {
  const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(42));
  FakeClock clock(start);
  EXPECT_EQ(clock.Now(), start);
}

TEST(BaseClockTest, FakeClockAdvanceFromManyThreads) {
  FakeClock clock;
  const auto start = clock.Now();
  std::vector<std::thread> threads;
  // Four threads each advance 1000 times by 1 ms, so the total must be exactly 4 s; a single lost
  // update would leave it short.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        clock.Advance(1ms);
        (void)clock.Now();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(clock.Now() - start, 4s);
}

TEST(BaseClockTest, SystemClockIsOneInstanceAndMonotonic) {
  const Clock& a = SystemClock::Instance();
  EXPECT_EQ(&a, &SystemClock::Instance());
  auto s1 = a.Steady();
  auto s2 = a.Steady();
  // Two quick reads may fall on the same tick, so equality is allowed.
  EXPECT_LE(s1, s2);
  EXPECT_GT(a.Now(), std::chrono::system_clock::time_point(std::chrono::seconds(1'600'000'000)));
}

}  // namespace
}  // namespace qv::base
