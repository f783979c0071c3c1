// Parsing /proc/<pid>/stat lines and walking the process table.
#include "platform/processes.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fixture_roots.h"

namespace qv::platform {
namespace {

// A full stat line of 44 fields: utime 14, stime 15, starttime 22, rss 24, blkio 42.
constexpr const char* kLine =
    "42 (my (odd) name) S 1 42 42 0 -1 4194560 100 0 0 0 500 200 7 7 20 0 1 0 9000 123456 "
    "321 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 0 0 0 33 0 0\n";

// The name ends at the last closing parenthesis, so blanks and inner parentheses belong to it.
// Later fields are counted from there. The two 7s after the system time are child times and are
// not added in.
TEST(PlatformProcessesTest, ParsesFullLine) {
  auto p = ParsePidStat(kLine);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (PidStat{42, "my (odd) name", 500, 200, 33, 9000, 321}));
}

TEST(PlatformProcessesTest, DamagedLinesTable) {
  struct Row {
    const char* name;
    std::string text;
  };
  std::string line = kLine;
  // A damaged line gives no partial result. The cut row still holds a readable utime of 5 but ends
  // before rss, and the utime row is complete up to rss apart from "xx".
  const Row rows[] = {
      {"cut before rss", "300 (cut) S 1 300 300 0 -1 4194560 100 0 0 0 5"},
      {"no parentheses", "300 cut S 1"},
      {"pid not a number", "x3 (a) S" + line.substr(line.find(')') + 3)},
      {"utime not a number", "1 (a) S 1 1 1 0 -1 0 0 0 0 0 xx 2 0 0 20 0 1 0 9 1 3"},
      {"empty", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(ParsePidStat(r.text), std::nullopt);
  }
}

TEST(PlatformProcessesTest, OldKernelWithoutBlkioAndNegativeRss) {
  // This line stops at field 27, so the block I/O delay in field 42 is absent and reads as 0. The
  // rss of -5 must also become 0, since converting it to an unsigned count would give a huge
  // number.
  auto p = ParsePidStat("7 (old) S 1 7 7 0 -1 0 0 0 0 0 10 20 0 0 20 0 1 0 50 1 -5 0 1 1");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->blkio_ticks, 0u);
  EXPECT_EQ(p->rss_pages, 0u);
  EXPECT_EQ(p->utime, 10u);
}

TEST(PlatformProcessesTest, ReaderSkipsUnreadableProcesses) {
  ProcessReader reader(testing::FixtureRoots());
  // One bad process is left out and the walk goes on. Only an unreadable process directory, as
  // with MissingRoots below, makes the whole result nullopt.
  auto all = reader.ReadAll();
  ASSERT_TRUE(all);
  std::vector<int32_t> pids;
  for (const auto& p : *all) pids.push_back(p.pid);
  std::sort(pids.begin(), pids.end());
  // 300 is truncated; "self", "net" and the other non-numeric entries are not processes.
  EXPECT_EQ(pids.size(), 17u);
  EXPECT_EQ(std::count(pids.begin(), pids.end(), 300), 0);
  EXPECT_EQ(std::count(pids.begin(), pids.end(), 400), 1) << "a nameless process is read";
  // A pid with no entry answers nullopt, as happens when a process exits between listing and
  // reading.
  EXPECT_EQ(reader.ReadPidStat(99999), std::nullopt);
  EXPECT_EQ(ProcessReader(testing::MissingRoots()).ReadAll(), std::nullopt);
}

}  // namespace
}  // namespace qv::platform
