// Tests for this process's own facts: thread stat lines (names with blanks and parentheses,
// cut and damaged lines), the command line, and the threads read from a fixture tree with
// entries that vanish, are damaged or are not threads at all.
#include "platform/self_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

TEST(PlatformSelfProcessTest, CmdlineJoinsWithNul) {
  using namespace std::string_literals;
  EXPECT_EQ(CmdlineFromProc("quorvelane\0--x\0"s), "quorvelane\0--x"s);
  EXPECT_EQ(CmdlineFromProc("a\0\0"s), "a\0"s);  // an empty last argument stays
  EXPECT_EQ(CmdlineFromProc(""), "");
}

TEST(PlatformSelfProcessTest, TaskStat) {
  const std::string tail = " S 1 1 1 0 -1 4194560 100 0 0 0 250 75 0 0 20 0 1 0 5";
  struct Row {
    const char* name;
    std::string line;
    std::optional<TaskStat> want;
  } rows[] = {
      {"plain", "1234 (quorvelane)" + tail + "\n", TaskStat{1234, "quorvelane", 'S', 250, 75}},
      {"name with blanks and parentheses", "77 (a) b (c))" + tail,
       TaskStat{77, "a) b (c)", 'S', 250, 75}},
      {"truncated", "12 (x) S 1 1 1", std::nullopt},
      {"no name", "12 x S", std::nullopt},
      {"bad id", "x1 (n)" + tail, std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = ParseTaskStat(r.line);
    ASSERT_EQ(got.has_value(), r.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->tid, r.want->tid);
    EXPECT_EQ(got->comm, r.want->comm);
    EXPECT_EQ(got->state, r.want->state);
    EXPECT_EQ(got->utime_ticks, r.want->utime_ticks);
    EXPECT_EQ(got->stime_ticks, r.want->stime_ticks);
  }
  // A line that ends right after the system time still reads; the newline is not part of it.
  auto cut = ParseTaskStat("5 (x) R 1 1 1 0 -1 0 0 0 0 0 8 9\n");
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->stime_ticks, 9u);
}

// A fixture tree under a temporary directory, removed afterwards.
class PlatformSelfProcessTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qv-self-proc-" + std::to_string(::getpid()));
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }
  SelfProcessReader Reader() const { return SelfProcessReader(HostRoots{.proc = root_.string()}); }

  fs::path root_;
};

TEST_F(PlatformSelfProcessTreeTest, Threads) {
  const std::string tail = " 1 1 1 0 -1 0 0 0 0 0 3 4 0 0 20 0 1 0 5\n";
  Write("self/task/12/stat", "12 (worker one) D" + tail);
  Write("self/task/12/comm", "worker one\n");
  Write("self/task/12/wchan", "io_schedule");
  Write("self/task/12/stack", "[<0>] io_schedule+0x42/0x70\n[<0>] do_read+0x1/0x2\n");
  Write("self/task/7/stat", "7 (main) S" + tail);
  Write("self/task/7/wchan", "0");
  Write("self/task/8/stat", "8 (kworker) I" + tail);
  Write("self/task/8/comm", "  \n");    // blank: the stat name stands
  Write("self/task/8/stack", "");       // empty: no stack
  Write("self/task/9/stat", "9 (cut");  // truncated: skipped
  Write("self/task/notes/stat", "x");   // not a thread id: skipped

  const std::vector<TaskInfo> got = Reader().Threads();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].stat.tid, 7);
  EXPECT_EQ(got[0].name, "main");
  EXPECT_EQ(got[0].stat.state, 'S');
  EXPECT_EQ(got[0].wait_channel, "");  // "0": not waiting
  EXPECT_FALSE(got[0].kernel_stack.has_value());

  EXPECT_EQ(got[1].stat.tid, 8);
  EXPECT_EQ(got[1].name, "kworker");
  EXPECT_FALSE(got[1].kernel_stack.has_value());

  EXPECT_EQ(got[2].stat.tid, 12);  // ids in numeric order, not name order
  EXPECT_EQ(got[2].name, "worker one");
  EXPECT_EQ(got[2].stat.utime_ticks, 3u);
  EXPECT_EQ(got[2].stat.stime_ticks, 4u);
  EXPECT_EQ(got[2].wait_channel, "io_schedule");
  EXPECT_EQ(got[2].kernel_stack,
            (std::vector<std::string>{"[<0>] io_schedule+0x42/0x70", "[<0>] do_read+0x1/0x2"}));

  EXPECT_TRUE(SelfProcessReader(HostRoots{.proc = "/nonexistent-proc-root"}).Threads().empty());
}

TEST_F(PlatformSelfProcessTreeTest, Cmdline) {
  using namespace std::string_literals;
  EXPECT_FALSE(Reader().Cmdline().has_value());
  Write("self/cmdline", "quorvelane\0--flag\0"s);
  EXPECT_EQ(Reader().Cmdline(), "quorvelane\0--flag"s);
}

}  // namespace
}  // namespace qv::platform
