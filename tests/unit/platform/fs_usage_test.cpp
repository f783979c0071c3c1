// File-system usage figures from statvfs block counts.
#include "platform/fs_usage.h"

#include <gtest/gtest.h>

namespace qv::platform {
namespace {

// Checks how file-system block counts become byte figures, first from fixed counts through
// UsageFromBlocks, then from the live root through StatFS. The live figures differ from host to
// host, so there only a non-zero total is required.
TEST(PlatformFsUsageTest, FiguresTable) {
  struct Row {
    const char* name;
    uint64_t blocks, bfree, bavail, frsize;
    FsUsage want;
  };
  // In the reserve row, used is (1000 - 400) * 4096 = 2457600. Its percentage divides by used plus
  // free, 950 blocks, not by total: about 63.2. The empty row expects 0 where that divisor is 0.
  const Row rows[] = {
      // 5% reserved: free counts only what users may write, used excludes the reserve.
      {"with reserve",
       1000,
       400,
       350,
       4096,
       {4096000, 1433600, 2457600, 2457600.0 / 3891200 * 100}},
      {"empty fs", 0, 0, 0, 4096, {0, 0, 0, 0}},
      {"full", 100, 0, 0, 1024, {102400, 0, 102400, 100}},
      {"free above total clamped", 100, 200, 300, 1, {100, 100, 0, 0}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    FsUsage u = UsageFromBlocks(r.blocks, r.bfree, r.bavail, r.frsize);
    EXPECT_EQ(u.total, r.want.total);
    EXPECT_EQ(u.free, r.want.free);
    EXPECT_EQ(u.used, r.want.used);
    EXPECT_DOUBLE_EQ(u.used_pct, r.want.used_pct);
  }
}

TEST(PlatformFsUsageTest, StatFSOfRealAndMissingPaths) {
  auto root = StatFS("/");
  ASSERT_TRUE(root);
  EXPECT_GT(root->total, 0u);
  EXPECT_EQ(StatFS("/nonexistent-qv-mount"), std::nullopt);
}

}  // namespace
}  // namespace qv::platform
