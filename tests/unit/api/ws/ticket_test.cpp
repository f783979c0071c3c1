// The ticket table: single use, the 30-second lifetime on a hand-driven clock, and the sweep
// that keeps unused tickets from piling up.
#include "api/ws/ticket.h"

#include <gtest/gtest.h>

#include <set>

namespace qv::api {
namespace {

using namespace std::chrono_literals;

// Issues tickets from a WSTicketStore bound to a fake clock and hands them back through Consume,
// so expiry is tested without waiting. Each test builds its own clock and store, clock first
// because the store is constructed from it. Size shows which entries remain after a ticket is
// presented or after Issue sweeps out expired ones.
TEST(ApiWsHubTicketStoreTest, TicketIsThirtyTwoLowerHexAndUnique) {
  base::FakeClock clock;
  WSTicketStore store(clock);
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto t = store.Issue(1, "10.0.0.1");
    ASSERT_TRUE(t.has_value());
    ASSERT_EQ(t->size(), 32u);
    EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos) << *t;
    // insert reports false in second when the value was already in the set, which is how a
    // repeated ticket is caught.
    EXPECT_TRUE(seen.insert(*t).second) << "ticket issued twice: " << *t;
  }
}

TEST(ApiWsHubTicketStoreTest, ConsumeIsSingleUseAndKeepsTheEntry) {
  base::FakeClock clock;
  WSTicketStore store(clock);
  auto t = store.Issue(42, "203.0.113.9");
  ASSERT_TRUE(t.has_value());
  auto first = store.Consume(*t);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->UserID, 42);
  EXPECT_EQ(first->ClientIP, "203.0.113.9");
  EXPECT_FALSE(store.Consume(*t).has_value()) << "a ticket must not work twice";
  // This text has the right length and alphabet but was not issued here, so a well-formed ticket
  // alone is not enough.
  EXPECT_FALSE(store.Consume("0123456789abcdef0123456789abcdef").has_value());
  EXPECT_FALSE(store.Consume("").has_value());
}

TEST(ApiWsHubTicketStoreTest, LifetimeBoundary) {
  struct Row {
    const char* name;
    std::chrono::milliseconds age;
    bool want;
  };
  // The limit is exclusive: an age of 29,999 ms still works, 30,000 ms does not.
  const Row rows[] = {
      {"fresh", 0ms, true},
      {"just inside", 29'999ms, true},
      {"at thirty seconds", 30'000ms, false},
      {"thirty-one seconds", 31'000ms, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::FakeClock clock;
    WSTicketStore store(clock);
    auto t = store.Issue(1, "");
    ASSERT_TRUE(t.has_value());
    clock.Advance(row.age);
    EXPECT_EQ(store.Consume(*t).has_value(), row.want);
    // Consume removes the entry even when it refuses an expired ticket, so the count is zero in
    // all four rows.
    EXPECT_EQ(store.Size(), 0u) << "a presented ticket is gone, whatever the answer";
  }
}

TEST(ApiWsHubTicketStoreTest, ExpiredTicketsAreSweptOnIssue) {
  base::FakeClock clock;
  WSTicketStore store(clock);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(store.Issue(1, "").has_value());
  auto used = store.Issue(1, "");
  ASSERT_TRUE(used.has_value());
  ASSERT_TRUE(store.Consume(*used).has_value());
  // Eleven were issued and one consumed, leaving ten. The consumed one must not linger in the
  // count.
  EXPECT_EQ(store.Size(), 10u);
  clock.Advance(20s);
  auto young = store.Issue(2, "");
  ASSERT_TRUE(young.has_value());
  // At 20 s nothing has expired, so this Issue sweeps nothing and adds one: 10 + 1.
  EXPECT_EQ(store.Size(), 11u);
  clock.Advance(10s);  // the first eleven are now 30 s old, the young one 10 s
  ASSERT_TRUE(store.Issue(3, "").has_value());
  // The third user's Issue drops the ten old entries before the count is taken, leaving the young
  // ticket and the new one.
  EXPECT_EQ(store.Size(), 2u);
  EXPECT_TRUE(store.Consume(*young).has_value());
}

}  // namespace
}  // namespace qv::api
