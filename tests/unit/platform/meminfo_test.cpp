// Parsing /proc/meminfo and the used-memory rules.
#include "platform/meminfo.h"

#include <gtest/gtest.h>

#include "fixture_roots.h"

namespace qv::platform {
namespace {

// Turns meminfo text into byte counts with ParseMeminfo and checks the used figures derived from
// them. Each field is optional, so a damaged line costs only its own value, and UsedMemory and
// UsedSwap must cope with the gaps. Expected values are multiples of this constant because the
// text counts in kB units of 1024 bytes.
constexpr uint64_t kKiB = 1024;

TEST(PlatformMeminfoTest, ParsesUnitsAndSkipsDamagedLines) {
  auto m = ParseMeminfo(
      "MemTotal:       1000 kB\n"
      "MemFree:         abc kB\n"  // damaged: left unset
      "MemAvailable:    600 kB\n"
      "HugePages_Total:   3\n"
      "SwapTotal:\n"  // truncated
      "SwapFree:        100 kB\n");
  EXPECT_EQ(m.mem_total, 1000 * kKiB);
  EXPECT_EQ(m.mem_free, std::nullopt);
  EXPECT_EQ(m.mem_available, 600 * kKiB);
  EXPECT_EQ(m.swap_total, std::nullopt);
  // 1000 - 600 = 400: MemAvailable is enough, so the unset mem_free does no harm.
  EXPECT_EQ(m.UsedMemory(), 400 * kKiB);
  EXPECT_EQ(m.UsedSwap(), 0u) << "no SwapTotal, no swap";
}

TEST(PlatformMeminfoTest, UsedMemoryTable) {
  struct Row {
    const char* name;
    const char* text;
    uint64_t want_used, want_swap_used;
  };
  // Without MemAvailable, the old kernel row subtracts free, buffers, cached and reclaimable slab:
  // 100 - (10 + 5 + 20 + 5) = 60. Where the free side exceeds the total, the unsigned result must
  // be 0 and not wrap around.
  const Row rows[] = {
      {"available", "MemTotal: 100 kB\nMemAvailable: 30 kB\nMemFree: 10 kB\n", 70 * kKiB, 0},
      {"old kernel",
       "MemTotal: 100 kB\nMemFree: 10 kB\nBuffers: 5 kB\nCached: 20 kB\n"
       "SReclaimable: 5 kB\n",
       60 * kKiB, 0},
      {"available above total", "MemTotal: 100 kB\nMemAvailable: 300 kB\n", 0, 0},
      {"no total", "MemFree: 10 kB\n", 0, 0},
      {"swap", "SwapTotal: 50 kB\nSwapFree: 20 kB\n", 0, 30 * kKiB},
      {"swap free above total", "SwapTotal: 50 kB\nSwapFree: 80 kB\n", 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto m = ParseMeminfo(r.text);
    EXPECT_EQ(m.UsedMemory(), r.want_used);
    EXPECT_EQ(m.UsedSwap(), r.want_swap_used);
  }
}

TEST(PlatformMeminfoTest, ReaderOnFixture) {
  auto m = MeminfoReader(testing::FixtureRoots()).Read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->mem_total, 16ull << 30);
  EXPECT_EQ(m->UsedMemory(), 8ull << 30);
  EXPECT_EQ(m->UsedSwap(), 512ull << 20);
  EXPECT_EQ(MeminfoReader(testing::MissingRoots()).Read(), std::nullopt);
}

}  // namespace
}  // namespace qv::platform
