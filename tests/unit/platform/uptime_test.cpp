// Parsing /proc/uptime.
#include "platform/uptime.h"

#include <gtest/gtest.h>

#include "fixture_roots.h"

namespace qv::platform {
namespace {

// Checks that uptime is read from the first number of the text, and that the reader passes a
// missing file on as nullopt.
TEST(PlatformUptimeTest, ParseTable) {
  struct Row {
    const char* text;
    std::optional<double> want;
  };
  // The usual C and C++ number parsers accept "inf", "nan" and negative values, so these rows need
  // a check beyond parsing.
  const Row rows[] = {
      {"3659.76 30172.94\n", 3659.76}, {"12", 12.0},           {"", std::nullopt},
      {"abc 1", std::nullopt},         {"-5 1", std::nullopt}, {"inf 1", std::nullopt},
      {"nan 1", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(ParseUptime(r.text), r.want);
  }
}

TEST(PlatformUptimeTest, ReaderOnFixture) {
  EXPECT_EQ(UptimeReader(testing::FixtureRoots()).Read(), 273959.99);
  EXPECT_EQ(UptimeReader(testing::MissingRoots()).Read(), std::nullopt);
}

}  // namespace
}  // namespace qv::platform
