// Parsing the cpu lines of /proc/stat and the busy share between two readings.
#include "platform/proc_stat.h"

#include <gtest/gtest.h>

#include "fixture_roots.h"

namespace qv::platform {
namespace {

// Checks the path from /proc/stat text to a busy percentage: ParseProcStat yields a total and a
// list of cores, and CpuBusyPercent compares two such readings. A damaged core line is left out
// without affecting the others.
TEST(PlatformProcStatTest, ParsesTotalAndCoresSkippingDamagedLines) {
  auto s = ParseProcStat(
      "cpu  10 1 5 80 4 0 0 0 7 0\n"
      "cpu0 5 1 2 40 2 0 0 0\n"
      "cpu1 5 0 3\n"     // truncated: fewer than four classes
      "cpu2 5 0 3 x0\n"  // damaged
      "cpu3 1 2 3 4\n"   // old kernel: four classes only
      "cpux 1 2 3 4\n"   // not a core number
      "intr 1 2 3\n");
  ASSERT_TRUE(s.total);
  EXPECT_EQ(*s.total, (CpuTimes{10, 1, 5, 80, 4, 0, 0, 0}));
  // 10 + 1 + 5 + 80 + 4 = 100, leaving out the 7 in the ninth column. Busy is that minus idle and
  // iowait: 100 - 80 - 4 = 16.
  EXPECT_EQ(s.total->Total(), 100u) << "guest time is already inside user";
  EXPECT_EQ(s.total->Busy(), 16u);
  ASSERT_EQ(s.cores.size(), 2u);
  EXPECT_EQ(s.cores[0].index, 0);
  // A core keeps the number from its line, so index 3 sits at position 1 after cpu1 and cpu2 are
  // dropped. The four absent classes read as 0.
  EXPECT_EQ(s.cores[1], (CoreTimes{3, {1, 2, 3, 4, 0, 0, 0, 0}}));
}

TEST(PlatformProcStatTest, EmptyOrForeignTextGivesNoTotal) {
  // The last text has a cpu line with only two classes, too few to count as a total.
  for (std::string_view text : {"", "\n\n", "intr 1\nctxt 2\n", "cpu 1 2"}) {
    SCOPED_TRACE(std::string(text));
    auto s = ParseProcStat(text);
    EXPECT_FALSE(s.total);
    EXPECT_TRUE(s.cores.empty());
  }
}

TEST(PlatformProcStatTest, BusyPercentTable) {
  struct Row {
    const char* name;
    CpuTimes before, after;
    double want;
  };
  // In the first row the total goes from 100 to 150 and busy from 10 to 25, so 15 / 50 gives 30.
  // An unchanged total must not divide by zero, and counters that restart lower give 0.
  const Row rows[] = {
      {"quarter busy", {10, 0, 0, 90, 0, 0, 0, 0}, {20, 0, 5, 120, 5, 0, 0, 0}, 30.0},
      {"idle only", {10, 0, 0, 90, 0, 0, 0, 0}, {10, 0, 0, 190, 0, 0, 0, 0}, 0.0},
      {"no change", {10, 0, 0, 90, 0, 0, 0, 0}, {10, 0, 0, 90, 0, 0, 0, 0}, 0.0},
      {"all busy", {10, 0, 0, 90, 0, 0, 0, 0}, {60, 10, 20, 90, 0, 5, 5, 10}, 100.0},
      // iowait that moved backwards makes total shrink while busy grows: 100, never above.
      {"total shrank", {10, 0, 0, 90, 50, 0, 0, 0}, {20, 0, 0, 90, 30, 0, 0, 0}, 100.0},
      {"counters reset", {500, 0, 0, 900, 0, 0, 0, 0}, {5, 0, 0, 9, 0, 0, 0, 0}, 0.0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_DOUBLE_EQ(CpuBusyPercent(r.before, r.after), r.want);
  }
}

TEST(PlatformProcStatTest, ReaderOnFixtureAndMissingRoot) {
  auto s = ProcStatReader(testing::FixtureRoots()).Read();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->total);
  EXPECT_EQ(s->total->Total(), 10000u);
  EXPECT_EQ(s->cores.size(), 2u);
  EXPECT_EQ(ProcStatReader(testing::MissingRoots()).Read(), std::nullopt);
}

}  // namespace
}  // namespace qv::platform
