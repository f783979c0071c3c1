// Parsing /proc/diskstats and choosing which devices' counters are summed.
#include "platform/diskstats.h"

#include <gtest/gtest.h>

#include "fixture_roots.h"

namespace qv::platform {
namespace {

// Counter lines are parsed into sector counts, a set of device names picks which ones count, and
// the sums are turned into bytes at 512 per sector. The reader joins these steps over a directory
// root. Damaged lines are skipped singly, so the devices around them still count.
TEST(PlatformDiskstatsTest, ParsesEntriesAndSkipsTruncatedLines) {
  // Sectors read and written are the sixth and tenth columns; further columns, as on the last
  // line, are ignored.
  auto stats = ParseDiskstats(
      "   8       0 sda 1000 0 2048 100 500 0 4096 200 0 300 300\n"
      "   8      16 sdb 12 0\n"                   // truncated
      "   x       0 sdc 1 0 2 3 4 0 5 6 0 7 7\n"  // damaged major
      " 179       0 mmcblk0 1 0 8 1 1 0 16 1 0 1 1 0 0 0 0 0 0\n");
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0], (DiskStat{"sda", 2048, 4096}));
  EXPECT_EQ(stats[1], (DiskStat{"mmcblk0", 8, 16}));
}

TEST(PlatformDiskstatsTest, SumTable) {
  std::vector<DiskStat> stats = {{"sda", 10, 20},   {"sda1", 9, 19}, {"dm-0", 5, 5},
                                 {"loop0", 100, 0}, {"zram0", 7, 7}, {"nvme0n1", 1, 2}};
  struct Row {
    const char* name;
    std::optional<std::set<std::string>> disks;
    DiskIOTotals want;
  };
  // nullopt and an empty set differ: the first sums 10 + 9 + 5 + 1 = 25 read sectors, partition
  // included, the second sums nothing.
  const Row rows[] = {
      {"whole disks only", std::set<std::string>{"sda", "nvme0n1"}, {11 * 512, 22 * 512}},
      {"loop in the set still skipped",
       std::set<std::string>{"sda", "loop0"},
       {10 * 512, 20 * 512}},
      {"no /sys/block: all but loop, ram, zram", std::nullopt, {25 * 512, 46 * 512}},
      {"empty set", std::set<std::string>{}, {0, 0}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(SumDiskBytes(stats, r.disks), r.want);
  }
}

TEST(PlatformDiskstatsTest, SumSaturatesInsteadOfWrapping) {
  // UINT64_MAX / 256 sectors times 512 is about twice the uint64 range, so one disk alone already
  // reaches the cap.
  std::vector<DiskStat> stats = {{"sda", UINT64_MAX / 256, 1}, {"sdb", UINT64_MAX / 256, 1}};
  EXPECT_EQ(SumDiskBytes(stats, std::nullopt).read_bytes, UINT64_MAX);
}

TEST(PlatformDiskstatsTest, ReaderCountsWholeUnstackedDisks) {
  DiskStatsReader reader(testing::FixtureRoots());
  auto disks = reader.WholeDisks();
  ASSERT_TRUE(disks);
  EXPECT_EQ(*disks, (std::set<std::string>{"nvme0n1", "sda"}))
      << "dm-0 has slaves, loop0 is file-backed";
  auto totals = reader.ReadTotals();
  ASSERT_TRUE(totals);
  EXPECT_EQ(*totals, (DiskIOTotals{(2048 + 1000) * 512, (4096 + 2000) * 512}));
  EXPECT_EQ(DiskStatsReader(testing::MissingRoots()).ReadTotals(), std::nullopt);
}

}  // namespace
}  // namespace qv::platform
