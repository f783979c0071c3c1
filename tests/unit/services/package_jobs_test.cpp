// Tests for the package jobs: progress from output lines, how a job ends, the hooks of a
// successful job, the linger and removal of ended entries, and racing starts.
#include "services/package_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "../test_support.h"

namespace qv::services {
namespace {

using namespace std::chrono_literals;
using qv::testing::LogCapture;
using qv::testing::TempDir;

// WaitFor polls `pred` until it holds; the limit only keeps a broken build from hanging.
template <typename Pred>
bool WaitFor(Pred pred) {
  // At 5 ms a round this gives a condition at least 15 seconds before the wait gives up.
  for (int i = 0; i < 3000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // The last round ends with a sleep, so the condition gets one more look.
  return pred();
}

TEST(PackageJobsTest, ProgressGrowsWithTheLineCountAndStaysBelow95) {
  // The rows fit 95 * n / (n + 8) rounded down: 8 lines give 47.5 and so 47, 751 lines just miss
  // 94, and 752 lines reach it exactly. The value never gets to 95, which leaves 100 free to mark
  // an ended job.
  const std::pair<int64_t, int> rows[] = {{0, 0},   {1, 10},   {2, 19},   {8, 47},     {24, 71},
                                          {92, 87}, {751, 93}, {752, 94}, {100000, 94}};
  for (auto [lines, want] : rows) {
    SCOPED_TRACE(lines);
    EXPECT_EQ(JobProgress(lines), want);
  }
}

// ScriptTree holds package scripts under ROOT/package/ACTION/.
class ScriptTree {
 public:
  void Script(std::string_view action, std::string_view name, std::string_view body) const {
    // Scripts live below "root", so a flag file made with File("go") lies beside the script tree
    // and cannot be taken for a script.
    dir_.Write("root/package/" + std::string(action) + "/" + std::string(name), body);
  }
  std::string Root() const { return dir_.File("root"); }
  std::string File(std::string_view rel) const { return dir_.File(rel); }

 private:
  TempDir dir_{"jobs"};
};

// By default an ended entry stays for an hour, so a test can read it at leisure; only the tests
// about removal pass a short linger. The fixed search path keeps the scripts independent of the
// environment the tests run in.
PackageJobsOptions OptionsFor(const ScriptTree& tree, std::chrono::milliseconds linger = 1h) {
  PackageJobsOptions o;
  o.script_roots = {tree.Root()};
  o.linger = linger;
  o.search_path = [] { return std::string("/usr/bin:/bin"); };
  return o;
}

// Progress 100 serves as the end mark, since a running job stays below 95. With a short linger the
// entry has to be seen before it is removed, so that linger must stay well above the 5 ms between
// polls.
JobInfo WaitEnded(const PackageJobs& jobs, const std::string& id) {
  EXPECT_TRUE(WaitFor([&] {
    auto info = jobs.GetPackageJobInfo(id);
    return info && info->Progress == 100;
  }));
  // The entry may be missing after a timeout or a removal; an empty record then lets the caller's
  // checks fail instead of reading an empty optional.
  return jobs.GetPackageJobInfo(id).value_or(JobInfo{});
}

TEST(PackageJobsTest, AJobEndsAsItsScriptSays) {
  LogCapture logs;
  struct Row {
    const char* name;
    std::string action;
    std::string body;  // empty: no script at all
    std::string status;
    int64_t lines;
    std::string last_line;
  };
  // The shell receives '\0' and turns 70000 zero bytes into a single line of x, which the final
  // echo ends.
  const std::string long_line = "head -c 70000 /dev/zero | tr '\\0' x; echo";
  // The exit status alone decides between success and failure, and a success keeps the status of
  // its action. In the last row a and b are counted, the long line and c are not, and exit 0 still
  // makes the job a success.
  const Row rows[] = {
      {"no output", "install", "exit 0", "installing", 0, "Complete!"},
      {"a removal keeps its own status", "remove", "echo gone", "uninstalling", 1, "Complete!"},
      {"exit 3", "install", "echo one; exit 3", "failed", 1, "Error: exit status 3"},
      {"no script", "install", "", "failed", 0, "Error: Script not found"},
      {"stderr counts too", "install", "echo a; echo b >&2; exit 1", "failed", 2,
       "Error: exit status 1"},
      {"a line over the cap ends the counting", "install",
       "echo a; echo b; " + long_line + "; echo c; exit 0", "installing", 2, "Complete!"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ScriptTree tree;
    if (!r.body.empty()) tree.Script(r.action, "script", r.body);
    // Each row gets its own jobs object, because the lingering entry of a successful row would
    // refuse the next start for "pkg".
    PackageJobs jobs(OptionsFor(tree));
    jobs.RunPackageAction(r.action, "pkg", "script");
    const JobInfo info = WaitEnded(jobs, "pkg");
    EXPECT_EQ(info.Status, r.status);
    EXPECT_EQ(info.LogLines, r.lines);
    EXPECT_EQ(info.LastLine, r.last_line);
    EXPECT_EQ(info.Progress, 100);
  }
}

TEST(PackageJobsTest, BlankLinesCountButNeverBecomeTheLastLine) {
  LogCapture logs;
  ScriptTree tree;
  // Creating this path releases the script. Until then the job cannot end, so its state in mid-run
  // can be read without a race.
  const std::string flag = tree.File("go");
  // Eight lines (two blank, one with a carriage return), then the script waits to be let go.
  tree.Script("install", "script",
              "printf 'one\\n\\n  two  \\r\\n\\n5\\n6\\n7\\n   \\n'; while [ ! -e '" + flag +
                  "' ]; do sleep 0.01; done");
  PackageJobs jobs(OptionsFor(tree));
  jobs.RunPackageAction("install", "pkg", "script");
  // The eighth line is the last one printed, so nothing changes after this wait until the flag
  // appears. That line holds only spaces, which is why the last line stays at 7 while the count
  // goes on.
  ASSERT_TRUE(WaitFor([&] { return jobs.GetPackageJobInfo("pkg")->LogLines == 8; }));
  const JobInfo running = *jobs.GetPackageJobInfo("pkg");
  EXPECT_EQ(running.Status, "installing");
  EXPECT_EQ(running.LastLine, "7");
  EXPECT_EQ(running.Progress, 47);
  // A directory will do as the flag, since the script only tests whether the path exists.
  std::filesystem::create_directories(flag);
  EXPECT_EQ(WaitEnded(jobs, "pkg").LastLine, "Complete!");
}

TEST(PackageJobsTest, TheHooksOfASuccessfulJobRunInOrder) {
  LogCapture logs;
  ScriptTree tree;
  tree.Script("install", "ok", "exit 0");
  tree.Script("remove", "ok", "exit 0");
  tree.Script("install", "bad", "exit 2");
  // The hooks are called from the jobs' side while the test goes on, so the list has a lock. It is
  // declared before the jobs object and is therefore destroyed after it.
  std::mutex mu;
  std::vector<std::string> calls;
  auto note = [&](std::string what) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(std::move(what));
  };
  PackageJobsOptions o = OptionsFor(tree);
  o.apply_sandbox = [&](const std::string& id) -> std::expected<void, std::string> {
    note("sandbox " + id);
    // The step fails on purpose: the refresh must still follow and the job must still end as
    // complete.
    return std::unexpected(std::string("helper not found"));
  };
  o.refresh_update = [&](const std::string& id) { note("refresh " + id); };
  o.clear_update_state = [&](const std::string& id) -> std::expected<void, std::string> {
    note("clear " + id);
    return {};
  };
  PackageJobs jobs(o);
  jobs.RunPackageAction("install", "a", "ok");
  EXPECT_EQ(WaitEnded(jobs, "a").LastLine, "Complete!");  // a sandbox failure is only a warning
  jobs.RunPackageAction("remove", "b", "ok");
  WaitEnded(jobs, "b");
  jobs.RunPackageAction("install", "c", "bad");
  WaitEnded(jobs, "c");
  // An install calls the sandbox and then the refresh, a removal only clears the stored state, and
  // the job with exit 2 calls nothing. Comparing straight after the waits relies on hooks being
  // done before an entry shows 100.
  EXPECT_EQ(calls, (std::vector<std::string>{"sandbox a", "refresh a", "clear b"}));
  auto warned = logs.WithMsg("sandbox hardening warning");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["error"], "helper not found");
}

TEST(PackageJobsTest, AnEndedEntryIsRemovedAfterTheLinger) {
  LogCapture logs;
  ScriptTree tree;
  PackageJobs jobs(OptionsFor(tree, 20ms));
  jobs.RunPackageAction("install", "pkg", "missing");
  // The test waits for the log record, not for the entry to vanish, so the record has to be
  // written after the removal for the next checks to hold.
  ASSERT_TRUE(WaitFor([&] { return !logs.WithMsg("package action finalized").empty(); }));
  EXPECT_FALSE(jobs.GetPackageJobInfo("pkg").has_value());
  EXPECT_EQ(jobs.GetPackageJobStatus("pkg"), "");
}

TEST(PackageJobsTest, ANewerJobOutlivesTheRemovalOfTheOldOne) {
  LogCapture logs;
  ScriptTree tree;
  const std::string flag = tree.File("go");
  tree.Script("install", "slow",
              "echo working; while [ ! -e '" + flag + "' ]; do sleep 0.01; done");
  PackageJobs jobs(OptionsFor(tree, 50ms));
  jobs.RunPackageAction("install", "pkg", "missing");  // fails at once
  ASSERT_EQ(WaitEnded(jobs, "pkg").Status, "failed");
  ASSERT_TRUE(jobs.TryRunPackageAction("install", "pkg", "slow"));  // accepted after a failure
  // Only the failed job can be finalized here, as the new one is still waiting for its flag. The
  // removal must therefore tell the two apart, although they share the id "pkg".
  ASSERT_TRUE(WaitFor([&] { return !logs.WithMsg("package action finalized").empty(); }));
  auto info = jobs.GetPackageJobInfo("pkg");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Status, "installing");
  std::filesystem::create_directories(flag);
  EXPECT_EQ(WaitEnded(jobs, "pkg").LastLine, "Complete!");
}

TEST(PackageJobsTest, OfRacingStartsOneWinsAndASuccessfulJobRefusesWhileItLingers) {
  LogCapture logs;
  ScriptTree tree;
  const std::string flag = tree.File("go");
  // Both actions wait for the same flag, so whichever start wins is still running while the others
  // try.
  for (const char* action : {"install", "remove"}) {
    tree.Script(action, "slow", "while [ ! -e '" + flag + "' ]; do sleep 0.01; done");
  }
  PackageJobs jobs(OptionsFor(tree));
  std::atomic<int> accepted{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < 8; ++i) {
    racers.emplace_back([&] {
      if (jobs.TryRunPackageAction(i % 2 ? "install" : "remove", "pkg", "slow")) ++accepted;
    });
  }
  for (auto& t : racers) t.join();
  EXPECT_EQ(accepted.load(), 1);
  std::filesystem::create_directories(flag);
  const JobInfo ended = WaitEnded(jobs, "pkg");
  // The winner may be an install or a removal, so only failure is ruled out. A failed entry would
  // give way to a new start; this successful one must refuse it.
  EXPECT_NE(ended.Status, "failed");
  EXPECT_FALSE(jobs.TryRunPackageAction("install", "pkg", "slow"));
}

TEST(PackageJobsTest, TheRecordIsThereWhenTheStartReturnsAndStopKillsTheScript) {
  LogCapture logs;
  ScriptTree tree;
  // With exec the sleep takes the place of the shell. It lasts ten minutes, so the test can end
  // soon only if the script is killed.
  tree.Script("install", "forever", "echo started; exec sleep 600");
  // The pointer lets the test destroy the jobs object at a chosen moment, with the script still
  // running.
  auto jobs = std::make_unique<PackageJobs>(OptionsFor(tree));
  jobs->RunPackageAction("install", "pkg", "forever");
  auto first = jobs->GetPackageJobInfo("pkg");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Status, "installing");
  // One counted line proves that the script is running, so the reset below meets a live process
  // and not a job that has yet to launch.
  ASSERT_TRUE(WaitFor([&] { return jobs->GetPackageJobInfo("pkg")->LogLines == 1; }));
  jobs.reset();  // kills the script's group and joins the job
}

TEST(PackageJobsTest, ScriptCandidatesAreTriedInOrder) {
  ScriptTree a, b;
  b.Script("install", "s", "exit 0");
  PackageJobsOptions o;
  o.script_roots = {a.Root(), b.Root()};
  PackageJobs jobs(o);
  EXPECT_EQ(jobs.ResolvePackageScriptPath("install", "s"), b.Root() + "/package/install/s");
  EXPECT_EQ(jobs.ResolvePackageScriptPath("remove", "s"), "");
  // The same jobs object must now give the earlier root, so the lookup has to go to the file
  // system on each call and cannot remember its first answer.
  a.Script("install", "s", "exit 0");
  EXPECT_EQ(jobs.ResolvePackageScriptPath("install", "s"), a.Root() + "/package/install/s");
}

}  // namespace
}  // namespace qv::services
