// Tests for the line-streaming form of the process runner: lines as they arrive, a last line
// without a newline, long lines in pieces, stderr kept out, the stop request ending a child
// that never ends on its own (and its grandchildren), and exit texts.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../wait_for.h"
#include "base/process.h"

namespace qv::base {
namespace {

// Runs short shell scripts through RunLines and compares the lines given to the callback, and the
// RunResult, with what the script should produce. Sh wraps the common call and gathers lines in a
// Collected, which can be counted from another thread while the run goes on. One form of RunLines
// takes a line limit and cuts longer lines into pieces; the form taking LineOptions can merge
// stderr or end the hand-over at a long line. A stop token ends the run by killing the child and
// its process group. An unset PATH counts as empty.
std::string TestPath() {
  const char* path = std::getenv("PATH");
  return path ? path : "";
}

// The mutex matters while a run is in progress on another thread. Tests read `lines` without it
// only after RunLines has returned or its thread was joined. Add copies the text, since a view
// need not outlive the callback.
struct Collected {
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return lines.size();
  }
};

// A default stop token has no source behind it, so it never asks for a stop. `out` is captured by
// reference and must outlive the call.
RunResult Sh(const std::string& script, Collected& out, std::stop_token stop = {},
             size_t max_line = 1 << 20) {
  return RunLines(
      {"sh", "-c", script}, TestPath(), stop, [&out](std::string_view l) { out.Add(l); }, max_line);
}

TEST(RunLinesTest, HandsOverEachLineAndTheOutcome) {
  struct Case {
    const char* name;
    const char* script;
    std::vector<std::string> lines;
    std::string error;
  };
  // The doubled backslashes leave \n for the shell's printf to expand. The first script yields
  // four lines, the empty one included, and its closing newline adds no fifth.
  const std::vector<Case> cases = {
      {"lines", "printf 'a\\nbb\\n\\nccc\\n'", {"a", "bb", "", "ccc"}, ""},
      {"last line without newline", "printf 'a\\nrest'", {"a", "rest"}, ""},
      {"stderr kept out", "echo out; echo err >&2", {"out"}, ""},
      {"exit status", "echo x; exit 3", {"x"}, "exit status 3"},
      {"signal", "kill -TERM $$", {}, "signal: terminated"},
      {"no output", "true", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collected out;
    RunResult res = Sh(c.script, out);
    EXPECT_EQ(out.lines, c.lines);
    EXPECT_EQ(res.error, c.error);
  }
}

TEST(RunLinesTest, LongLinesComeInPiecesOfTheLimit) {
  Collected out;
  // Ten characters at a limit of 4 come as 4, 4 and 2. The newline ends the count, so "90" is not
  // filled up with "abc".
  ASSERT_TRUE(Sh("printf '1234567890\\nabc'", out, {}, 4).ok());
  EXPECT_EQ(out.lines, (std::vector<std::string>{"1234", "5678", "90", "abc"}));
}

TEST(RunLinesTest, UnknownToolIsAnErrorWithoutStarting) {
  Collected out;
  RunResult res =
      RunLines({"no-such-tool-qv"}, TestPath(), {}, [&](std::string_view l) { out.Add(l); });
  EXPECT_EQ(res.error, "exec: \"no-such-tool-qv\": executable file not found in $PATH");
  EXPECT_TRUE(out.lines.empty());
}

TEST(RunLinesTest, StopEndsAFollowingChildAndItsGroup) {
  const std::string pidfile = ::testing::TempDir() + "qv-runlines-grandchild.pid";
  // A file left by an earlier run could otherwise supply an old process id.
  std::remove(pidfile.c_str());
  std::stop_source stop;
  Collected out;
  RunResult res;
  std::thread t([&] {
    // A grandchild sleeps forever, the child prints a line and then waits on it.
    res = Sh("sleep 1000 & echo $! > " + pidfile + "; echo ready; wait", out, stop.get_token());
  });
  // The script writes the pid file before it prints "ready", so once this line has arrived the
  // file is complete.
  ASSERT_TRUE(qv::testing::WaitFor([&] { return out.Count() == 1; }));
  stop.request_stop();
  // After the join, the thread's writes to `res` and `out` are visible here without a lock.
  t.join();
  EXPECT_EQ(out.lines, std::vector<std::string>{"ready"});
  EXPECT_EQ(res.error, "signal: killed");
  std::ifstream in(pidfile);
  pid_t grandchild = 0;
  in >> grandchild;
  ASSERT_GT(grandchild, 0);
  // Signal 0 delivers nothing and only asks whether the process exists. A killed process still
  // counts as existing until it is reaped, and this one is not the test's child, hence the
  // polling.
  EXPECT_TRUE(qv::testing::WaitFor([&] { return kill(grandchild, 0) != 0; }));
}

TEST(RunLinesTest, AStopRequestedBeforeTheCallEndsItAtOnce) {
  std::stop_source stop;
  stop.request_stop();
  Collected out;
  RunResult res = Sh("sleep 1000", out, stop.get_token());
  EXPECT_EQ(res.error, "signal: killed");
}

// End of file can't mark the end here, since the grandchild holds the write end for 1000 seconds;
// the child's exit has to. base::Run differs: in the same situation it waits for its time-out.
TEST(RunLinesTest, AGrandchildHoldingThePipeDoesNotOutliveTheChild) {
  Collected out;
  // The child exits at once; its background grandchild keeps stdout open.
  RunResult res = Sh("sleep 1000 & echo done", out);
  EXPECT_EQ(out.lines, std::vector<std::string>{"done"});
  EXPECT_TRUE(res.ok()) << res.error;
}

}  // namespace
}  // namespace qv::base

namespace qv::base {
namespace {

TEST(RunLinesOptionsTest, StderrIsMergedOrDroppedAsAsked) {
  for (bool merge : {false, true}) {
    SCOPED_TRACE(merge);
    Collected out;
    LineOptions o;
    o.merge_stderr = merge;
    auto res = RunLines({"sh", "-c", "echo out; echo err >&2; echo out2"}, TestPath(), {},
                        [&out](std::string_view l) { out.Add(l); }, o);
    EXPECT_TRUE(res.ok()) << res.error;
    EXPECT_TRUE(res.started);
    // The merged order must match the order of writing. Two pipes read separately could deliver
    // "err" before or after both other lines.
    const std::vector<std::string> want =
        merge ? std::vector<std::string>{"out", "err", "out2"}
              : std::vector<std::string>{"out", "out2"};
    EXPECT_EQ(out.lines, want);
  }
}

TEST(RunLinesOptionsTest, ALineOverTheCapEndsTheHandOverWhileTheChildRunsOn) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> lines;
    std::string error;
  };
  // The cap is 5. "12345" passes, while "123456" is dropped whole, not cut, and the short "b"
  // after it is withheld too, yet exit status 4 still arrives. In the last row, 3000000 bytes are
  // more than a pipe normally holds, so without further reading head would block and the run would
  // not end.
  const Case cases[] = {
      {"a line at the cap passes", "echo 12345; echo ab", {"12345", "ab"}, ""},
      {"a longer one ends it", "echo a; echo 123456; echo b; exit 4", {"a"}, "exit status 4"},
      {"an unterminated last line over the cap", "echo a; printf 1234567", {"a"}, ""},
      {"an unterminated last line at the cap", "echo a; printf 12345", {"a", "12345"}, ""},
      {"much output after the long line is drained",
       "echo a; echo 123456; head -c 3000000 /dev/zero; exit 0", {"a"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collected out;
    LineOptions o;
    o.max_line = 5;
    o.stop_at_long_line = true;
    auto res = RunLines({"sh", "-c", c.script}, TestPath(), {},
                        [&out](std::string_view l) { out.Add(l); }, o);
    EXPECT_EQ(res.error, c.error);
    EXPECT_EQ(out.lines, c.lines);
  }
}

// Passing LineOptions{} selects the options form, which must report a failed lookup through
// `started` as well as through the error.
TEST(RunLinesOptionsTest, AToolThatCannotStartIsNotStarted) {
  Collected out;
  auto res = RunLines({"no-such-tool-qv"}, TestPath(), {},
                      [&out](std::string_view l) { out.Add(l); }, LineOptions{});
  EXPECT_FALSE(res.started);
  EXPECT_FALSE(res.ok());
}

}  // namespace
}  // namespace qv::base
