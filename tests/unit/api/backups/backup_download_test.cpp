// The byte span of a numbered download chunk.
#include "api/backups/backup_download.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace qv::api {
namespace {

TEST(ChunkSpanTest, SpansAndTheEndOfTheFile) {
  constexpr int64_t kMiB = 1 << 20;
  struct Case {
    int64_t index, chunk_size, size;
    bool ok;
    int64_t first, last;
  };
  const std::vector<Case> cases = {
      {0, 10 * kMiB, 25 * kMiB, true, 0, 10 * kMiB - 1},
      {1, 10 * kMiB, 25 * kMiB, true, 10 * kMiB, 20 * kMiB - 1},
      {2, 10 * kMiB, 25 * kMiB, true, 20 * kMiB, 25 * kMiB - 1},
      {3, 10 * kMiB, 25 * kMiB, false, 0, 0},
      {0, 1, 1, true, 0, 0},
      {1, 1, 1, false, 0, 0},
      {0, 5, 0, false, 0, 0},
      // index × size past int64 is out of range, not a wrapped offset.
      {4, int64_t{1} << 62, 100, false, 0, 0},
      {2, std::numeric_limits<int64_t>::max(), 100, false, 0, 0},
      // the last byte never overflows: first + chunk_size would.
      {0, std::numeric_limits<int64_t>::max(), 100, true, 0, 99},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.index) + " x " + std::to_string(tc.chunk_size) + " of " +
                 std::to_string(tc.size));
    auto got = ChunkSpanOf(tc.index, tc.chunk_size, tc.size);
    ASSERT_EQ(got.has_value(), tc.ok);
    if (!tc.ok) continue;
    EXPECT_EQ(got->first, tc.first);
    EXPECT_EQ(got->last, tc.last);
  }
}

}  // namespace
}  // namespace qv::api
