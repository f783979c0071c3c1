// Parsing /proc/loadavg.
#include "platform/loadavg.h"

#include <gtest/gtest.h>

#include "fixture_roots.h"

namespace qv::platform {
namespace {

// Checks that the three load averages come out of the text together or not at all, and that the
// reader gives the same result from a file. A missing file also answers nullopt.
TEST(PlatformLoadavgTest, ParseTable) {
  using Avg = std::array<double, 3>;
  struct Row {
    const char* text;
    std::optional<Avg> want;
  };
  // The fields after the third number are optional, but one bad number among the three discards
  // the whole result.
  const Row rows[] = {
      {"0.50 0.25 0.10 1/234 5678\n", Avg{0.5, 0.25, 0.1}},
      {"1.00 2.00 3.00", Avg{1, 2, 3}},
      {"0.50 0.25", std::nullopt},
      {"0.50 x 0.10 1/2 3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(ParseLoadavg(r.text), r.want);
  }
}

TEST(PlatformLoadavgTest, ReaderOnFixture) {
  EXPECT_EQ(LoadavgReader(testing::FixtureRoots()).Read(), (std::array<double, 3>{0.5, 0.25, 0.1}));
  EXPECT_EQ(LoadavgReader(testing::MissingRoots()).Read(), std::nullopt);
}

}  // namespace
}  // namespace qv::platform
