// Tests for the process runner: argv passing, exit and signal texts, time-outs
// that reach grandchildren, PATH lookup, descriptor hygiene and concurrency.
#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../test_support.h"

namespace qv::base {
namespace {

using namespace std::chrono_literals;

// Starts real tools and small scripts through base::Run and checks the RunResult: merged output,
// exit code, error text and the time-out flag. RunTool fixes the search path to TestPath, while
// the BaseProcessPathTest fixture writes its own scripts to a temporary directory for cases that
// vary the path. Grandchildren are not the test's to wait for, so Dead and EventuallyDead follow
// them through /proc. Tests that change the signal setup or the environment put it back before
// they end, because later tests share the process.
constexpr auto kLong = 20s;  // for commands that should end on their own

// TestPath is the test process's PATH, where the system tools these tests start are found.
std::string TestPath() {
  const char* path = std::getenv("PATH");
  return path ? path : "";
}

// RunTool is the runner searching TestPath, for the cases that are not about the lookup.
RunResult RunTool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  return base::Run(argv, timeout, TestPath());
}

// The count includes ".", ".." and the descriptor opendir itself uses. That surplus is the same on
// each call, so results are good for comparing with each other, not as absolute numbers; -1 means
// /proc could not be read.
int OpenFdCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

// Dead reports whether `pid` has ended (gone, or a zombie nobody reaped yet).
bool Dead(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return true;
  std::string line;
  std::getline(in, line);
  // The line reads "pid (name) state ...", and the name may itself contain spaces or parentheses,
  // so the search runs from the end. In "42 (a) b) S 1" the last ")" is the right one, and the
  // state letter stands two characters after it. A line too short to hold a state counts as dead.
  size_t paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] == 'Z' ||
         line[paren + 2] == 'X';
}

// A kill takes effect some time after it is sent, so this polls 500 times at 10 ms, about 5
// seconds, before giving up.
bool EventuallyDead(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (Dead(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(BaseProcessTest, ArgumentsArriveVerbatim) {
  // Substitutions, a redirection, quotes and a backslash would all be acted on by a shell. Getting
  // them back unchanged shows that the arguments go straight to the program.
  const std::string nasty = "$(x); rm -rf /tmp/qv-nothing `id` | && * > out \"'\\";
  auto r = RunTool({"/bin/echo", nasty}, kLong);
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.output, nasty + "\n");

  // printf reuses its format for each further argument, so every argument ends in "|". The empty
  // one shows as "||", which proves that it was not dropped.
  auto p = RunTool({"printf", "%s|", "a b", "", "$HOME", "c"}, kLong);
  EXPECT_TRUE(p.ok()) << p.error;
  EXPECT_EQ(p.exit_code, 0);
  EXPECT_EQ(p.output, "a b||$HOME|c|");
}

// `$$` is the shell's own pid, so the direct child dies of the signal. That gives exit_code -1 and
// a signal text, while a normal exit keeps its number up to 255. The error is empty only for
// status 0, and ok() must agree with it.
TEST(BaseProcessTest, ExitAndSignalTexts) {
  struct Row {
    const char* name;
    std::vector<std::string> argv;
    int exit_code;
    std::string error;
  } rows[] = {
      {"success", {"sh", "-c", "exit 0"}, 0, ""},
      {"exit 3", {"sh", "-c", "exit 3"}, 3, "exit status 3"},
      {"exit 255", {"sh", "-c", "exit 255"}, 255, "exit status 255"},
      {"terminated", {"sh", "-c", "kill -TERM $$"}, -1, "signal: terminated"},
      {"interrupt", {"sh", "-c", "kill -INT $$"}, -1, "signal: interrupt"},
      {"hangup", {"sh", "-c", "kill -HUP $$"}, -1, "signal: hangup"},
      {"killed", {"sh", "-c", "kill -KILL $$"}, -1, "signal: killed"},
      {"broken pipe", {"sh", "-c", "kill -PIPE $$"}, -1, "signal: broken pipe"},
      {"user signal", {"sh", "-c", "kill -USR1 $$"}, -1, "signal: user defined signal 1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = RunTool(row.argv, kLong);
    EXPECT_EQ(r.exit_code, row.exit_code);
    EXPECT_EQ(r.error, row.error);
    EXPECT_EQ(r.ok(), row.error.empty());
    EXPECT_FALSE(r.timed_out);
  }
}

// These signals may dump core, which can add to the error text. The script therefore sets the core
// size limit to 0, and rfind with position 0 compares only the beginning of the text.
TEST(BaseProcessTest, CoreSignalsNameTheSignal) {
  struct Row {
    const char* sig;
    const char* want;
  } rows[] = {{"ABRT", "signal: aborted"}, {"SEGV", "signal: segmentation fault"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.sig);
    auto r = RunTool({"sh", "-c", std::string("ulimit -c 0; kill -") + row.sig + " $$"}, kLong);
    // A host may still write a core through a pipe handler.
    EXPECT_EQ(r.error.rfind(row.want, 0), 0u) << r.error;
    EXPECT_EQ(r.exit_code, -1);
  }
}

TEST(BaseProcessTest, StdoutAndStderrAreMerged) {
  auto r = RunTool({"sh", "-c", "echo out; echo err >&2; echo out2"}, kLong);
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.output, "out\nerr\nout2\n");
}

// The output has to be read while the child runs: waiting for its exit first would leave both
// sides stuck on a full pipe. The size is 3000000 zero bytes plus the 4 of "end\n", so the zeros
// must not end the string early.
TEST(BaseProcessTest, OutputLargerThanPipeBuffer) {
  auto r = RunTool({"sh", "-c", "head -c 3000000 /dev/zero; echo end >&2"}, kLong);
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.output.size(), 3000004u);
  EXPECT_EQ(r.output.substr(r.output.size() - 4), "end\n");
}

// cat returns only at end of input, so an inherited terminal or open pipe would hold it until the
// time-out. readlink then confirms which file the descriptor refers to.
TEST(BaseProcessTest, StdinIsDevNull) {
  auto cat = RunTool({"cat"}, kLong);
  EXPECT_TRUE(cat.ok()) << cat.error;
  EXPECT_FALSE(cat.timed_out);
  EXPECT_EQ(cat.output, "");

  auto link = RunTool({"readlink", "/proc/self/fd/0"}, kLong);
  EXPECT_EQ(link.output, "/dev/null\n");
}

// Run goes on until the pipe has no writer left, not just until the child exits. In the second row
// the shell is gone long before 300 ms, yet the result is still a time-out with the killed text,
// and the kill must reach the sleeper that outlived it.
TEST(BaseProcessTest, TimeoutKillsGrandchildHoldingThePipe) {
  struct Row {
    const char* name;
    const char* script;
  } rows[] = {
      // The shell waits on its own children.
      {"child still running", "sleep 30 & echo $!; sleep 30"},
      // The shell exits at once; only the grandchild holds the pipe.
      {"child already exited", "sleep 30 & echo $!"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto start = std::chrono::steady_clock::now();
    auto r = RunTool({"sh", "-c", row.script}, 300ms);
    const auto took = std::chrono::steady_clock::now() - start;
    // The bound lies well below the 30 second sleeps, so passing it means that they were cut
    // short.
    EXPECT_LT(took, 10s);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.error, "signal: killed");
    EXPECT_FALSE(r.ok());
    // The output written before the time-out is kept.
    ASSERT_FALSE(r.output.empty());
    // The script prints the background pid first, and atoi stops at the newline after it. Anything
    // unreadable gives 0, which the next check catches.
    pid_t grandchild = std::atoi(r.output.c_str());
    ASSERT_GT(grandchild, 1);
    EXPECT_TRUE(EventuallyDead(grandchild)) << "grandchild " << grandchild << " survived";
  }
}

// Here the sleeper has redirected both streams and holds no end of the pipe, so the run ends with
// the shell instead of at the time-out.
TEST(BaseProcessTest, BackgroundChildThatClosedThePipeDoesNotDelay) {
  auto r = RunTool({"sh", "-c", "sleep 30 >/dev/null 2>&1 & echo $!"}, kLong);
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_FALSE(r.timed_out);
  pid_t bg = std::atoi(r.output.c_str());
  // atoi gives 0 for text that isn't a number, and kill(0, SIGKILL) would hit the test's own
  // process group. This check has to come before the kill.
  ASSERT_GT(bg, 1);
  kill(bg, SIGKILL);
}

// A bare name fails in the PATH search and a name with a slash fails when started, so the two
// texts differ. An empty argv must come back as a failed result too.
TEST(BaseProcessTest, MissingTool) {
  auto r = RunTool({"qv-no-such-tool-xyz", "--version"}, kLong);
  EXPECT_EQ(r.error, "exec: \"qv-no-such-tool-xyz\": executable file not found in $PATH");
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_FALSE(r.ok());

  auto abs = RunTool({"/nonexistent/qv-tool"}, kLong);
  EXPECT_EQ(abs.error, "fork/exec /nonexistent/qv-tool: no such file or directory");

  auto empty = RunTool({}, kLong);
  EXPECT_FALSE(empty.ok());
}

// A temporary directory with fake tools, searched before the system's directories.
class BaseProcessPathTest : public ::testing::Test {
 protected:
  // The mode is set with chmod because the umask does not reduce it there, so 0755 and 0644 come
  // out exactly.
  void WriteTool(const std::string& name, const std::string& body, mode_t mode) {
    const std::string path = tmp_.Write(name, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), mode);
  }
  // FirstOnPath is a search path with `extra`, then the tool directory, then TestPath.
  std::string FirstOnPath(const std::string& extra = "") const {
    // No separator is put after `extra`, so a value that isn't empty must end in ":", as
    // "::.:relative:" does.
    return extra + dir_ + ":" + TestPath();
  }

  // Must stay above `dir_`: members are initialised in the order of their declaration, and `dir_`
  // takes its value from this one.
  qv::testing::TempDir tmp_{"process-test"};
  std::string dir_ = tmp_.path();
};

TEST_F(BaseProcessPathTest, SearchPathIsTheCallersOnEveryCall) {
  WriteTool("qv-fake-tool", "echo fake \"$@\"", 0755);
  EXPECT_FALSE(base::Run({"qv-fake-tool"}, kLong, TestPath()).ok());

  // The same name is looked up by turns with and without the tool directory. A result remembered
  // from one call would make the later lookup through TestPath succeed wrongly.
  EXPECT_EQ(LookPath("qv-fake-tool", FirstOnPath()), dir_ + "/qv-fake-tool");
  auto r = base::Run({"qv-fake-tool", "a b"}, kLong, FirstOnPath());
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.output, "fake a b\n");

  EXPECT_EQ(LookPath("qv-fake-tool", TestPath()), "");
  EXPECT_EQ(base::Run({"qv-fake-tool"}, kLong, TestPath()).error,
            "exec: \"qv-fake-tool\": executable file not found in $PATH");
  // The runner takes no tool from the environment: with nothing to search, only paths run.
  EXPECT_EQ(base::Run({"sh", "-c", "exit 0"}, kLong, "").error,
            "exec: \"sh\": executable file not found in $PATH");
  // A name with a slash needs no search, so it runs even when the search path is empty.
  EXPECT_TRUE(base::Run({"/bin/sh", "-c", "exit 0"}, kLong, "").ok());
}

TEST_F(BaseProcessPathTest, LookPathSkipsWhatCannotRun) {
  WriteTool("qv-not-exec", "echo no", 0644);
  std::filesystem::create_directory(tmp_.File("qv-a-dir"));
  // On a directory the execute bit means permission to enter it, so a check of that bit alone
  // would take this for a tool.
  chmod(tmp_.File("qv-a-dir").c_str(), 0755);
  // Empty and relative entries are not searched.
  const std::string path = FirstOnPath("::.:relative:");
  EXPECT_EQ(LookPath("qv-not-exec", path), "");
  EXPECT_EQ(LookPath("qv-a-dir", path), "");
  EXPECT_EQ(LookPath("", path), "");
  EXPECT_EQ(LookPath("sh", path).empty(), false);
  EXPECT_EQ(LookPath("/bin/sh", path), "/bin/sh");
  EXPECT_EQ(LookPath("/bin/sh", ""), "/bin/sh");
  // A full path skips the search but still has to be executable. The two /bin/sh cases above come
  // back unchanged, whatever the search path is.
  EXPECT_EQ(LookPath(dir_ + "/qv-not-exec", path), "");
}

TEST_F(BaseProcessPathTest, LookPathTakesTheFirstMatch) {
  WriteTool("qv-twice", "echo first", 0755);
  std::filesystem::create_directory(dir_ + "/later");
  const std::string later = dir_ + "/later/qv-twice";
  std::ofstream(later) << "#!/bin/sh\necho later\n";
  chmod(later.c_str(), 0755);
  // Both directories hold the tool, so order alone decides. The next line swaps them and adds a
  // trailing slash, which must not show up as "//" in the result; the last one starts with a
  // directory that doesn't exist and is passed over.
  EXPECT_EQ(LookPath("qv-twice", dir_ + ":" + dir_ + "/later"), dir_ + "/qv-twice");
  EXPECT_EQ(LookPath("qv-twice", dir_ + "/later/:" + dir_), later);
  EXPECT_EQ(LookPath("qv-twice", "/nonexistent:" + dir_ + "/later"), later);
}

TEST(BaseProcessTest, NoDescriptorsLeak) {
  // A descriptor opened without close-on-exec elsewhere in the process must
  // not reach the child either; the child sees only 0, 1 and 2.
  int stray = open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  auto r = RunTool(
      {"sh", "-c",
       "for i in 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 " + std::to_string(stray) +
           "; do [ -e /proc/$$/fd/$i ] && printf '%s ' $i; done; echo"},
      kLong);
  close(stray);
  EXPECT_TRUE(r.ok()) << r.error;
  // The script prints the number and a space for each descriptor it finds open, then a newline,
  // which is where the space before \n comes from.
  EXPECT_EQ(r.output, "0 1 2 \n");

  // Taken after `stray` is closed. The runs that follow cover a normal end, a failed lookup, a
  // failed start and a time-out, since each could leave a descriptor open in its own way.
  const int before = OpenFdCount();
  for (int i = 0; i < 20; ++i) {
    (void)RunTool({"true"}, kLong);
    (void)RunTool({"qv-no-such-tool-xyz"}, kLong);
    (void)RunTool({"/nonexistent/qv-tool"}, kLong);
  }
  (void)RunTool({"sh", "-c", "sleep 30"}, 50ms);
  EXPECT_EQ(OpenFdCount(), before);
}

// Blocked and ignored signals are passed on through fork and exec. Unless the runner resets them
// for the child, the shell survives its own kill and reaches exit 7.
TEST(BaseProcessTest, ChildDoesNotInheritBlockedOrIgnoredSignals) {
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ignore {
  }, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe), 0);

  auto term = RunTool({"sh", "-c", "kill -TERM $$; exit 7"}, kLong);
  auto pipe = RunTool({"sh", "-c", "kill -PIPE $$; exit 7"}, kLong);

  // Both settings are restored before the results are checked, so a failing expectation can't
  // leave them changed for later tests.
  sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  EXPECT_EQ(term.error, "signal: terminated");
  EXPECT_EQ(pipe.error, "signal: broken pipe");
}

TEST(BaseProcessTest, ManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRuns = 10;
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the elements are read after the joins, so no lock
  // is needed.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kRuns; ++i) {
        std::string tag = std::to_string(t) + "-" + std::to_string(i);
        // Thread 0 spends its first three runs on time-outs, so group kills happen while the other
        // threads have children of their own running.
        if (t == 0 && i < 3) {
          // Time-outs run alongside and must not disturb the others.
          auto r = RunTool({"sh", "-c", "sleep 30 & sleep 30"}, 100ms);
          if (!r.timed_out) ++failures[t];
          continue;
        }
        // With sh -c, the argument after the script becomes $0. The tag "3-4" must come back with
        // exit code 4 % 3 = 1, so output or status mixed up between runs would show.
        auto r = RunTool({"sh", "-c", "echo \"$0\"; exit " + std::to_string(i % 3), tag}, kLong);
        if (r.output != tag + "\n" || r.exit_code != i % 3) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(failures[t], 0);
  }
}

}  // namespace
}  // namespace qv::base

namespace qv::base {
namespace {

TEST(BaseProcessOptionsTest, ExtraEnvironmentIsLaidOverTheInheritedOne) {
  ::setenv("QV_PROCESS_TEST_A", "inherited", 1);
  ::setenv("QV_PROCESS_TEST_B", "kept", 1);
  RunOptions o;
  // A is set in both places and the entry here wins, B is inherited untouched, and C exists only
  // here. The child's shell expands the names, so the output shows the environment it really
  // received.
  o.extra_env = {"QV_PROCESS_TEST_A=replaced", "QV_PROCESS_TEST_C=new"};
  auto res = base::Run({"sh", "-c", "echo $QV_PROCESS_TEST_A $QV_PROCESS_TEST_B $QV_PROCESS_TEST_C"},
                 kLong, TestPath(), o);
  EXPECT_TRUE(res.ok()) << res.error;
  EXPECT_EQ(res.output, "replaced kept new\n");
  ::unsetenv("QV_PROCESS_TEST_A");
  ::unsetenv("QV_PROCESS_TEST_B");
}

TEST(BaseProcessOptionsTest, InheritedOutputIsNotCapturedAndTheTimeOutStillKills) {
  RunOptions o;
  // The child writes to the test's own stdout, so `output` stays empty and there is no pipe whose
  // closing could mark the end. Exit status and deadline must work without one.
  o.output = RunOptions::Output::kInherit;
  auto ok = base::Run({"sh", "-c", "exit 3"}, kLong, TestPath(), o);
  EXPECT_TRUE(ok.started);
  EXPECT_EQ(ok.output, "");
  EXPECT_EQ(ok.error, "exit status 3");
  // A grandchild in the group dies with the child at the deadline.
  auto killed = base::Run({"sh", "-c", "sleep 600 & wait"}, 50ms, TestPath(), o);
  EXPECT_TRUE(killed.timed_out);
  EXPECT_EQ(killed.error, "signal: killed");
}

}  // namespace
}  // namespace qv::base
