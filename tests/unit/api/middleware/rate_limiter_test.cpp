// The fixed-window limiter: budget and window end, refused requests that do not extend the
// window, separate addresses, the sweep, the hard cap on tracked addresses, concurrent callers,
// the sweeper thread, and the middleware's 429 answer and client-address rule.
#include "api/middleware/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "http/engine.h"

namespace qv::api {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

RateLimiterOptions Fake(base::FakeClock& clock, size_t max_visitors = kDefaultMaxVisitors) {
  return RateLimiterOptions{.clock = &clock,
                            .sweep_period = seconds(60),
                            .max_visitors = max_visitors,
                            .start_sweeper = false};
}

TEST(ApiRateLimitTest, SixthRequestInWindowRefusedThenNewWindowPasses) {
  base::FakeClock clock;
  rateLimiter l(5, seconds(60), Fake(clock));
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(l.allow("198.51.100.7"));
    clock.Advance(seconds(1));
  }
  EXPECT_FALSE(l.allow("198.51.100.7"));
  // The window opened at t=0 ends at t=60; at exactly t=60 it still holds.
  clock.Advance(seconds(55));
  EXPECT_FALSE(l.allow("198.51.100.7"));
  clock.Advance(nanoseconds(1));
  EXPECT_TRUE(l.allow("198.51.100.7"));
}

TEST(ApiRateLimitTest, RefusedRequestsDoNotExtendTheWindow) {
  base::FakeClock clock;
  rateLimiter l(2, seconds(60), Fake(clock));
  EXPECT_TRUE(l.allow("a"));
  EXPECT_TRUE(l.allow("a"));
  for (int i = 0; i < 59; ++i) {
    clock.Advance(seconds(1));
    EXPECT_FALSE(l.allow("a"));
  }
  clock.Advance(seconds(1) + nanoseconds(1));  // just past the end of the first window
  EXPECT_TRUE(l.allow("a"));
  EXPECT_TRUE(l.allow("a"));
  EXPECT_FALSE(l.allow("a"));
}

TEST(ApiRateLimitTest, AddressesHaveTheirOwnBudget) {
  base::FakeClock clock;
  rateLimiter l(1, seconds(60), Fake(clock));
  EXPECT_TRUE(l.allow("10.0.0.1"));
  EXPECT_FALSE(l.allow("10.0.0.1"));
  EXPECT_TRUE(l.allow("10.0.0.2"));
  EXPECT_TRUE(l.allow(""));
  EXPECT_EQ(l.Size(), 3u);
}

TEST(ApiRateLimitTest, SweepRemovesOnlyEndedWindows) {
  base::FakeClock clock;
  rateLimiter l(5, seconds(60), Fake(clock));
  (void)l.allow("old-1");
  (void)l.allow("old-2");
  clock.Advance(seconds(30));
  (void)l.allow("young");
  (void)l.allow("old-1");  // counted in its running window; the window does not move
  clock.Advance(seconds(31));
  EXPECT_EQ(l.Sweep(), 2u);
  EXPECT_EQ(l.Size(), 1u);
  clock.Advance(seconds(30));
  EXPECT_EQ(l.Sweep(), 1u);
  EXPECT_EQ(l.Size(), 0u);
}

TEST(ApiRateLimitTest, RenewedWindowIsSweptByItsNewEnd) {
  base::FakeClock clock;
  rateLimiter l(5, seconds(60), Fake(clock));
  (void)l.allow("a");
  clock.Advance(seconds(10));
  (void)l.allow("b");
  clock.Advance(seconds(51));
  (void)l.allow("a");         // a's first window ended: a new one opens, ending at t=121
  clock.Advance(seconds(1));  // t=62: b's window (ends t=70) still runs
  EXPECT_EQ(l.Sweep(), 0u);
  clock.Advance(seconds(9));  // t=71: b's has ended, a's has not
  EXPECT_EQ(l.Sweep(), 1u);
  EXPECT_EQ(l.Size(), 1u);
  EXPECT_TRUE(l.allow("a"));  // second request of a's new window
}

TEST(ApiRateLimitMemoryTest, ManyAddressesStayUnderTheCap) {
  base::FakeClock clock;
  constexpr size_t kCap = 1000;
  rateLimiter l(5, seconds(60), Fake(clock, kCap));
  for (int i = 0; i < 50'000; ++i) {
    EXPECT_TRUE(l.allow("2001:db8::" + std::to_string(i))) << i;
    ASSERT_LE(l.Size(), kCap);
  }
  EXPECT_EQ(l.Size(), kCap);
  // The most recent addresses keep their counts: the oldest windows were the ones dropped.
  const std::string recent = "2001:db8::49999";
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(l.allow(recent));
  EXPECT_FALSE(l.allow(recent));
}

TEST(ApiRateLimitMemoryTest, CapPrefersDroppingEndedWindows) {
  base::FakeClock clock;
  rateLimiter l(1, seconds(60), Fake(clock, 3));
  (void)l.allow("ended");
  clock.Advance(seconds(61));
  (void)l.allow("live-1");
  (void)l.allow("live-2");
  EXPECT_FALSE(l.allow("live-1"));
  (void)l.allow("new");  // at the cap: the ended window goes, the live ones stay
  EXPECT_EQ(l.Size(), 3u);
  EXPECT_FALSE(l.allow("live-1"));
  EXPECT_FALSE(l.allow("live-2"));
}

TEST(ApiRateLimitMemoryTest, DefaultCapBoundsAFlood) {
  base::FakeClock clock;
  rateLimiter l(5, seconds(60), Fake(clock));
  for (size_t i = 0; i < kDefaultMaxVisitors + 20'000; ++i) {
    (void)l.allow("203.0.113." + std::to_string(i));
  }
  EXPECT_EQ(l.Size(), kDefaultMaxVisitors);
}

TEST(ApiRateLimitTest, ConcurrentCallersShareOneBudget) {
  base::FakeClock clock;
  rateLimiter l(100, seconds(60), Fake(clock));
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (l.allow("shared")) ++allowed;
        (void)l.allow("other-" + std::to_string(i));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), 100);
}

TEST(ApiRateLimitSweeperTest, SweeperRemovesEndedWindows) {
  base::FakeClock clock;
  rateLimiter l(5, seconds(60),
                RateLimiterOptions{.clock = &clock, .sweep_period = milliseconds(1)});
  (void)l.allow("a");
  (void)l.allow("b");
  clock.Advance(seconds(61));
  // Waits for the sweeper's next round; bounded so a broken sweeper fails instead of hanging.
  for (int i = 0; i < 10'000 && l.Size() != 0; ++i) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(l.Size(), 0u);
}

TEST(ApiRateLimitSweeperTest, DestructionWakesALongSleep) {
  // A sweeper asleep for an hour must wake on destruction; a hang here fails by time-out.
  auto l =
      newRateLimiter(5, seconds(60), RateLimiterOptions{.sweep_period = std::chrono::hours(1)});
  (void)l->allow("a");
  l.reset();
  SUCCEED();
}

http::Request Req(std::string remote, std::vector<http::Headers::Entry> headers = {}) {
  http::Request r;
  r.method = "POST";
  r.target = "/login";
  r.remote_ip = std::move(remote);
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  return r;
}

TEST(ApiRateLimitMiddlewareTest, RefusalIs429WithFixedBody) {
  http::Engine e;
  e.POST("/login", RateLimitMiddleware(2, seconds(60)),
         [](http::Context& c) { c.String(200, "handler"); });
  EXPECT_EQ(e.Handle(Req("198.51.100.1")).BodyText(), "handler");
  EXPECT_EQ(e.Handle(Req("198.51.100.1")).BodyText(), "handler");
  auto refused = e.Handle(Req("198.51.100.1"));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.BodyText(), R"({"error":"Too many requests. Please try again later."})");
  EXPECT_EQ(refused.headers.Value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(refused.headers.Has("Retry-After"));
}

TEST(ApiRateLimitMiddlewareTest, ClientsBehindTheProxyCountSeparately) {
  http::Engine e;
  e.POST("/login", RateLimitMiddleware(1, seconds(60)),
         [](http::Context& c) { c.String(200, "ok"); });
  // Through the local proxy: the right-most non-loopback forwarded address is the client.
  EXPECT_EQ(e.Handle(Req("127.0.0.1", {{"X-Forwarded-For", "203.0.113.5"}})).status, 200);
  EXPECT_EQ(e.Handle(Req("127.0.0.1", {{"X-Forwarded-For", "203.0.113.6"}})).status, 200);
  EXPECT_EQ(e.Handle(Req("127.0.0.1", {{"X-Forwarded-For", "203.0.113.5"}})).status, 429);
  // A forged first address does not buy a fresh budget.
  EXPECT_EQ(e.Handle(Req("127.0.0.1", {{"X-Forwarded-For", "192.0.2.99, 203.0.113.6"}})).status,
            429);
}

}  // namespace
}  // namespace qv::api
