// Tests for the update watcher: its settings, version extraction and comparison, eligibility,
// the detectors against fake tools and a local HTTP receiver, and what a pass stores, reports
// and notifies.
#include "services/update_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../db/db_test_util.h"
#include "../fake_receiver.h"
#include "../test_support.h"
#include "fake_tools.h"
#include "services/lifecycle.h"
#include "services/notifications.h"

namespace qv::services {
namespace {

using namespace std::chrono_literals;
using qv::testing::LogCapture;

// Bare is a watcher's options with no catalogue, store or callback, asking `base` for GitHub.
AppUpdateWatcherOptions Bare(std::string base = "http://127.0.0.1:1") {
  AppUpdateWatcherOptions o;
  // The period matters to the loop alone. Tests with these options call the detectors directly and
  // do not start it.
  o.interval = 1h;
  // The default address is a port of the local machine, so a request made by mistake does not go
  // out to the real service.
  o.github_api_base = std::move(base);
  return o;
}

TEST(UpdateWatcherSettingsTest, IntervalTextsAndTheirFallback) {
  const std::pair<const char*, std::chrono::nanoseconds> rows[] = {
      {"90m", 90min}, {" 2h ", 2h}, {"1h30m", 90min}, {"0", 6h},       {"-1h", 6h},
      {"10", 6h},     {"abc", 6h},  {"", 6h},         {"250ms", 250ms}};
  for (auto [text, want] : rows) {
    SCOPED_TRACE(text);
    // A period needs a unit and a value above zero: "10" lacks the unit, "0" and "-1h" are not
    // positive, and all of them give 6 h. A short one such as 250ms is taken as it is.
    EXPECT_EQ(ParseUpdateInterval(text), want);
  }
}

TEST(UpdateWatcherSettingsTest, BaseURLLosesEveryTrailingSlash) {
  EXPECT_EQ(ParseGitHubAPIBase(" http://127.0.0.1:9/api/// "), "http://127.0.0.1:9/api");
  EXPECT_EQ(ParseGitHubAPIBase(""), "https://api.github.com");
  // The text is empty once its blanks and slashes are gone, so the default has to be chosen after
  // the trimming, not before.
  EXPECT_EQ(ParseGitHubAPIBase("  /// "), "https://api.github.com");
}

TEST(UpdateWatcherVersionTest, ExtractionTakesTheCustomPatternThenTheDefault) {
  struct Row {
    const char* text;
    const char* pattern;
    const char* want;
  };
  // An empty pattern goes straight to the default one, which drops a leading v or V but keeps a
  // package epoch such as the "1:" of the third row.
  const Row rows[] = {
      {"nginx version: nginx/1.24.0 (Ubuntu)", "", "1.24.0"},
      {"v2.3.1", "", "2.3.1"},
      {"1:2.34-1ubuntu1", "", "1:2.34-1ubuntu1"},
      {"Docker version 24.0.7, build afdd53b", "", "24.0.7"},
      {"(none)", "", ""},
      {"   ", "", ""},
      {"V10.2", "", "10.2"},
      {"version 3", R"(version (\d+)\.(\d+))", "3"},  // no custom match: the default decides
      {"nginx/1.24.0 (Ubuntu)", R"(nginx/(\S+))", "1.24.0"},  // group 1
      {"build 77 of 1.2", R"(build \d+)", "build 77"},        // no group: the whole match
      {"x 1.5", R"(x( *)1)", ""},                             // an empty group is the result
      {"x 1.5", R"(x(y)?)", ""},                              // so is a group that took no part
      {"tool 4.1", "(unclosed", "4.1"},                       // invalid: counts as no match
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.text) + " / " + r.pattern);
    // Whether the default is tried depends on the custom pattern matching, not on what it yields:
    // x(y)? matches the "x" with group 1 unset, so the result is "" and not 1.5.
    EXPECT_EQ(extractVersion(r.text, r.pattern), r.want);
  }
}

TEST(UpdateWatcherVersionTest, NewerComparesTheNumbersInOrder) {
  struct Row {
    const char* local;
    const char* remote;
    bool newer;
  };
  // A missing number counts as 0, so 1.2 equals 1.2.0. The 1 of rc1 is a number like the others:
  // 2.0-rc1 reads as 2, 0, 1 and ranks above 2.0. If either side holds no number, nothing is
  // newer. The twenty-digit row is too large for 64 bits and still must not rank below 1.
  const Row rows[] = {
      {"1.9", "1.10", true},     {"1.10", "1.9", false},
      {"1.2", "1.2.0", false},   {"1.2.0", "1.2", false},
      {"2.0-rc1", "2.0", false}, {"2.0", "2.0-rc1", true},
      {"1.0", "1.0.1", true},    {"", "1.0", false},
      {"1.0", "none", false},    {"99999999999999999999", "1", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.local) + " -> " + r.remote);
    EXPECT_EQ(IsRemoteVersionNewer(r.local, r.remote), r.newer);
  }
}

TEST(UpdateWatcherVersionTest, EligibilityFollowsTheSource) {
  // The arguments are the source, the apt package, the version command, the repository and its
  // address, in that order; each row leaves out what its source needs or ought to do without.
  auto pkg = [](std::string source, std::string apt, std::vector<std::string> cmd, std::string repo,
                std::string url) {
    models::Package p;
    p.UpdateSource = std::move(source);
    p.UpdatePackage = std::move(apt);
    p.VersionCommand = std::move(cmd);
    p.UpdateRepo = std::move(repo);
    p.UpdateRepoURL = std::move(url);
    return p;
  };
  // Without a source the other fields don't count, complete as they are.
  EXPECT_FALSE(EligibleForCheck(pkg("", "nginx", {"nginx"}, "a/b", "")));
  EXPECT_TRUE(EligibleForCheck(pkg("apt", "nginx", {}, "", "")));
  // The apt source needs the package name, and a version command does not make up for it.
  EXPECT_FALSE(EligibleForCheck(pkg("apt", "", {"nginx"}, "", "")));
  EXPECT_TRUE(EligibleForCheck(pkg("github", "", {"x"}, "a/b", "")));
  // An address alone is enough for git_tags; the row with neither repository nor address is
  // refused below.
  EXPECT_TRUE(EligibleForCheck(pkg("git_tags", "", {"x"}, "", "https://h/r.git")));
  EXPECT_FALSE(EligibleForCheck(pkg("github", "", {}, "a/b", "")));
  EXPECT_FALSE(EligibleForCheck(pkg("git_tags", "", {"x"}, "", "")));
  // A custom source needs just its command. It is checked although no latest version can be found
  // for it, so the installed version still gets recorded.
  EXPECT_TRUE(EligibleForCheck(pkg("custom", "", {"x"}, "", "")));
  EXPECT_FALSE(EligibleForCheck(pkg("custom", "", {}, "", "")));
}

TEST(UpdateWatcherDetectTest, AptCandidatesAndInstalledVersions) {
  LogCapture logs;
  testing::FakeTools tools;
  // "$3" is the package name, since the call is policy, --, name. The answer for "none" has a
  // second Candidate line with 2.0, so its error shows that the first such line decides.
  tools.Write("apt-cache",
              "case \"$3\" in none) printf 'nginx:\\n  Installed: 1.0\\n  Candidate: (none)\\n"
              "  Candidate: 2.0\\n';; good) printf '  Candidate: 1.24.0-1\\n';;"
              " short) printf 'Candidate:\\n';; *) exit 100;; esac");
  tools.Write("dpkg-query", "printf '1.22.1-9'");
  AppUpdateWatcher w(Bare());
  EXPECT_EQ(w.detectLatestAptVersion("good"),
            std::make_pair(std::string("1.24.0-1"), std::string()));
  EXPECT_EQ(w.detectLatestAptVersion("none").error(), "candidate version not found");
  EXPECT_EQ(w.detectLatestAptVersion("short").error(), "candidate version not found");
  EXPECT_EQ(w.detectLatestAptVersion("other").error(), "apt-cache failed: exit status 100");
  // The "--" ends the options, so a package name that starts with a dash is still read as a name.
  EXPECT_EQ(tools.Calls("apt-cache").front(), (testing::Call{"apt-cache", "policy", "--", "good"}));
  models::Package apt;
  apt.Name = "nginx";
  apt.UpdateSource = "apt";
  // Differs from Name on purpose: the query below must carry the package name, not the catalogue
  // name.
  apt.UpdatePackage = "nginx-full";
  EXPECT_EQ(w.detectInstalledVersion(apt), "1.22.1-9");
  EXPECT_EQ(tools.Calls("dpkg-query").front(),
            (testing::Call{"dpkg-query", "-W", "-f=${Version}", "--", "nginx-full"}));
  apt.VersionRegex = "nothing(here)";
  EXPECT_EQ(w.detectInstalledVersion(apt), "1.22.1-9");  // no custom match: the default
}

TEST(UpdateWatcherDetectTest, VersionCommandsAndUnsupportedSources) {
  LogCapture logs;
  testing::FakeTools tools;
  tools.Write("mytool", "echo \"mytool version 3\"");
  tools.Write("broken", "exit 2");
  AppUpdateWatcher w(Bare());
  models::Package p;
  p.Name = "mine";
  p.UpdateSource = "custom";
  // The command is a list of words; the first names the tool and the rest reach it as separate
  // arguments.
  p.VersionCommand = {"mytool", "--version"};
  p.VersionRegex = R"(version (\d+)\.(\d+))";
  // The pattern asks for two numbers and the tool prints one, so the default pattern finds the 3.
  EXPECT_EQ(w.detectInstalledVersion(p), "3");
  EXPECT_EQ(tools.Calls("mytool").front(), (testing::Call{"mytool", "--version"}));
  // The installed version of a custom package can be read, but there is nowhere to ask for its
  // latest one.
  EXPECT_EQ(w.detectLatestVersion(p).error(), "unsupported update source \"custom\"");
  p.VersionCommand = {"broken"};
  EXPECT_EQ(w.detectInstalledVersion(p).error(), "version command failed: exit status 2");
  p.VersionCommand = {};
  EXPECT_EQ(w.detectInstalledVersion(p).error(), "no version command configured");
}

TEST(UpdateWatcherDetectTest, TheHighestTagWinsAndGivesTheReleasesPage) {
  LogCapture logs;
  testing::FakeTools tools;
  // The tags are out of version order and one holds no number. Compared as text v1.9.3 would win;
  // compared by numbers 1.10.0 does, and nightly is passed over.
  tools.Write("git",
              "printf 'a1\\trefs/tags/v1.2.0\\nb2\\trefs/tags/v1.10.0\\nc3\\trefs/tags/v1.9.3\\n"
              "d4\\trefs/tags/nightly\\ne5\\trefs/tags/V1.10\\n'");
  AppUpdateWatcher w(Bare());
  auto got = w.detectLatestGitTag("https://example.org/team/app.git", "");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->first, "1.10.0");  // the equal V1.10 after it does not replace it
  // The releases page is the address with its .git ending taken off and /releases added.
  EXPECT_EQ(got->second, "https://example.org/team/app/releases");
  // --refs leaves out the extra entries git prints for annotated tags, which would repeat a tag
  // name with a suffix.
  EXPECT_EQ(tools.Calls("git").front(), (testing::Call{"git", "ls-remote", "--tags", "--refs", "--",
                                                       "https://example.org/team/app.git"}));
  // Taking .git off this address leaves nothing, so the page is built from the repository name
  // instead.
  auto dot_git = w.detectLatestGitTag(".git", "team/app");
  ASSERT_TRUE(dot_git.has_value());
  EXPECT_EQ(dot_git->second, "https://github.com/team/app/releases");
  // The repository name is no substitute for the address at this level; detectLatestVersion fills
  // it in before it calls this method.
  EXPECT_EQ(w.detectLatestGitTag("", "team/app").error(), "missing repository URL");
  // Without an address the repository's GitHub clone address is asked.
  models::Package p;
  p.UpdateSource = "git_tags";
  p.UpdateRepo = "team/app";
  ASSERT_TRUE(w.detectLatestVersion(p).has_value());
  // The last argument of the latest call is the address git was asked for.
  EXPECT_EQ(tools.Calls("git").back().back(), "https://github.com/team/app.git");
  // Replaces the tool. A listing whose tags hold no version ends in the same error as one without
  // tags would suggest: none discovered.
  tools.Write("git", "printf 'a1\\trefs/tags/latest\\n'");
  EXPECT_EQ(w.detectLatestGitTag("u", "").error(), "no tags discovered");
}

TEST(UpdateWatcherDetectTest, GitHubReleasesAndTheirFailures) {
  LogCapture logs;
  // The status codes are handed out one per request, so the order of the calls below matters: the
  // third request is the one that gets 404.
  qv::testing::FakeReceiver github({200, 200, 404, 200, 200});
  // The base ends in a slash and the path checked below has a single one before repos, so the
  // watcher trims the base it is given.
  AppUpdateWatcher w(Bare(github.URL("/api/")));
  github.SetAnswerBody(R"({"tag_name":"v2.5.1","html_url":"https://github.com/a/b/releases/2"})");
  auto ok = w.detectLatestGitHubRelease("a/b");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(*ok,
            std::make_pair(std::string("2.5.1"), std::string("https://github.com/a/b/releases/2")));
  const auto first = github.Received().front();
  EXPECT_EQ(first.path, "/api/repos/a/b/releases/latest");
  EXPECT_EQ(first.user_agent, "Quorvelane-Updater");
  github.SetAnswerBody(R"({"tag_name":"latest"})");
  EXPECT_EQ(w.detectLatestGitHubRelease("a/b").error(),
            "unable to parse GitHub release tag \"latest\"");
  // The body is still the one with the tag "latest", so the error shows that the status is looked
  // at before the body.
  EXPECT_EQ(w.detectLatestGitHubRelease("a/b").error(), "GitHub API returned 404 Not Found");
  github.SetAnswerBody("not json");
  // rfind with position 0 tests for a prefix; the text after it comes from the JSON parser and is
  // not fixed here.
  EXPECT_EQ(w.detectLatestGitHubRelease("a/b").error().rfind("decode GitHub release: ", 0), 0u);
  EXPECT_EQ(w.detectLatestGitHubRelease("").error(), "missing GitHub repo");
  AppUpdateWatcher closed(Bare("http://127.0.0.1:" + std::to_string(qv::testing::ClosedPort())));
  // The text of a refused connection depends on the system, so only the failure is checked.
  EXPECT_FALSE(closed.detectLatestGitHubRelease("a/b").has_value());
}

// PassFixture is a watcher over a scripted catalogue, a real store and a notification engine
// whose dispatches are counted.
class UpdateWatcherPassTest : public ::testing::Test {
 protected:
  // Starts with installed and latest version equal, so that no update is available until a test
  // calls SetLatest or writes a tool of its own.
  void SetUp() override {
    tools_.Write("dpkg-query", "printf '1.0'");
    SetLatest("1.0");
    NotificationEngineOptions n;
    n.db = &mdb_.db();
    n.dispatch = [this](Notification note) {
      // The overlapping test runs checks on several threads, so notes_ may be appended to from
      // more than one at a time.
      std::lock_guard<std::mutex> lock(mu_);
      notes_.push_back(note);
    };
    engine_ = std::make_unique<NotificationEngine>(std::move(n));
  }

  void SetLatest(const std::string& v) const {
    tools_.Write("apt-cache", "printf '  Candidate: " + v + "\\n'");
  }

  std::unique_ptr<AppUpdateWatcher> Watcher(std::vector<models::Package> packages) {
    AppUpdateWatcherOptions o;
    // The list is copied into the function, so each pass reads the same packages for as long as
    // the watcher lives.
    o.catalog = [packages] { return packages; };
    o.db = &mdb_.db();
    // The watcher gets bare pointers to the engine and the store. Tests hold it in a local
    // variable, which is gone before these fixture members are destroyed.
    o.notifier = engine_.get();
    o.callback = [this](const std::vector<std::string>& names) {
      std::lock_guard<std::mutex> lock(mu_);
      callbacks_.push_back(names);
    };
    // Too long to come due during a test; the passes are started by direct calls.
    o.interval = 1h;
    o.github_api_base = "http://127.0.0.1:1";
    return std::make_unique<AppUpdateWatcher>(std::move(o));
  }

  static models::Package Apt(std::string name, std::string status) {
    models::Package p;
    p.Name = name;
    p.Label = "Label " + name;
    p.Status = std::move(status);
    p.UpdateSource = "apt";
    // name is moved from here, so the lines that copy it have to come first.
    p.UpdatePackage = std::move(name);
    return p;
  }

  LogCapture logs_;
  testing::FakeTools tools_;
  db::testing::MigratedDB mdb_;
  std::unique_ptr<NotificationEngine> engine_;
  // Guards notes_ and callbacks_ while checks run. The tests read both without it, once the calls
  // have returned or the threads are joined.
  std::mutex mu_;
  std::vector<Notification> notes_;
  std::vector<std::vector<std::string>> callbacks_;
};

TEST_F(UpdateWatcherPassTest, OnlyInstalledEligiblePackagesAreCheckedAndChangesReportedOnce) {
  models::Package empty_source = Apt("plain", "installed");
  empty_source.UpdateSource = "";
  // "running" counts as installed. Of the other two, absent drops out by its status and plain by
  // its source.
  auto w = Watcher({Apt("nginx", "installed"), Apt("redis", "running"),
                    Apt("absent", "uninstalled"), empty_source});
  w->RefreshInstalledPackages();
  // The first pass reports both packages although neither has an update: a result where none was
  // stored before counts as a change.
  ASSERT_EQ(callbacks_.size(), 1u);
  std::vector<std::string> names = callbacks_[0];
  // The order of the reported names is not fixed, so they are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"nginx", "redis"}));
  EXPECT_TRUE(notes_.empty());  // no update available
  auto checked = db::AppUpdateStore(mdb_.db()).All();
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->size(), 2u);  // neither the uninstalled package nor the one without source

  w->RefreshInstalledPackages();  // the same outcome: only the check time changes
  EXPECT_EQ(callbacks_.size(), 1u);
  EXPECT_TRUE(notes_.empty());

  SetLatest("1.1");
  w->RefreshInstalledPackages();
  ASSERT_EQ(callbacks_.size(), 2u);
  ASSERT_EQ(notes_.size(), 2u);
  EXPECT_EQ(notes_[0].Level, "info");
  EXPECT_EQ(notes_[0].Message, "Installed 1.0, latest 1.1.");
  // For the same reason either package may be the first to be notified.
  EXPECT_TRUE(notes_[0].Title == "Label nginx update available" ||
              notes_[0].Title == "Label redis update available");
  w->RefreshInstalledPackages();
  EXPECT_EQ(notes_.size(), 2u);  // still available: no second notification
  auto rows = db::AppUpdateStore(mdb_.db()).All();
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 2u);
  EXPECT_TRUE(rows->at("nginx").UpdateAvailable);
  EXPECT_EQ(rows->at("nginx").LastError, "");
}

TEST_F(UpdateWatcherPassTest, FailuresAreStoredWithTheirReason) {
  tools_.Write("apt-cache", "printf '  Candidate: (none)\\n'");
  models::Package custom = Apt("mine", "installed");
  custom.UpdateSource = "custom";
  // The fake dpkg-query prints 1.0 whatever it is given, so it serves as a version command too.
  custom.VersionCommand = {"dpkg-query"};
  auto w = Watcher({Apt("nginx", "installed"), custom});
  w->RefreshInstalledPackages();
  auto rows = db::AppUpdateStore(mdb_.db()).All();
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->at("nginx").LastError, "latest version: candidate version not found");
  EXPECT_FALSE(rows->at("nginx").UpdateAvailable);
  // A failed search for the latest version does not discard the installed one found before it.
  EXPECT_EQ(rows->at("nginx").InstalledVersion, "1.0");
  EXPECT_EQ(rows->at("mine").InstalledVersion, "1.0");
  EXPECT_EQ(rows->at("mine").LastError, "latest version: unsupported update source \"custom\"");
  // The check time comes from the real clock, so only the length of its form is compared.
  EXPECT_EQ(rows->at("mine").CheckedAt.size(), std::string("2026-04-15T08:30:00Z").size());
}

TEST_F(UpdateWatcherPassTest, OverlappingChecksNotifyOnce) {
  SetLatest("2.0");
  auto w = Watcher({Apt("nginx", "installed")});
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // i is captured by value, because the loop changes it while the threads are running.
    threads.emplace_back([&w, i] {
      if (i % 2) {
        w->RefreshInstalledPackages();
      } else {
        w->RefreshPackageUpdateByID("nginx");
      }
    });
  }
  for (auto& t : threads) t.join();
  // Reading the stored result, comparing and storing must be one step across threads. If two
  // checks both saw "no update" before either had stored its row, each would send a notification.
  EXPECT_EQ(notes_.size(), 1u);
  // Zero is possible: when a single check stores the row first, the full passes after it find no
  // change, and a single check does not use the callback.
  EXPECT_LE(callbacks_.size(), 1u);
}

TEST_F(UpdateWatcherPassTest, ASingleCheckIgnoresTheStatusAndNeverCallsTheCallback) {
  SetLatest("2.0");
  auto w = Watcher({Apt("nginx", "uninstalled")});
  w->RefreshPackageUpdateByID("nginx");
  EXPECT_TRUE(callbacks_.empty());
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0].Message, "Installed 1.0, latest 2.0.");
  w->RefreshPackageUpdateByID("ghost");
  w->RefreshPackageUpdateByID("");
  // The one call belongs to nginx; an unknown name and an empty one end before a tool is run.
  EXPECT_EQ(tools_.Calls("dpkg-query").size(), 1u);
}

TEST_F(UpdateWatcherPassTest, AnUnreadableCatalogueSkipsThePassAndTheLoopStopsOnItsToken) {
  AppUpdateWatcherOptions o;
  // Atomic because the loop reads the catalogue on its own thread while this one polls the count.
  std::atomic<int> reads{0};
  // The return type has to be spelled out, since the body returns only the error half of it.
  o.catalog = [&reads]() -> std::expected<std::vector<models::Package>, std::string> {
    ++reads;
    return std::unexpected(std::string("parse packages.json: broken"));
  };
  o.interval = 5ms;
  o.github_api_base = "http://127.0.0.1:1";
  AppUpdateWatcher w(std::move(o));
  Lifecycle life;
  w.Start(life.Context());
  // Waits up to 2000 times 2 ms, about 4 s, and ends early at the third read. Three reads show
  // that a failed pass does not end the loop.
  for (int i = 0; i < 2000 && reads.load() < 3; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_GE(reads.load(), 3);
  life.StopAll();
  // The message is written on the loop's thread and may come after StopAll has returned, so it is
  // polled for with the same limit.
  for (int i = 0; i < 2000 && logs_
                                  .WithMsg("[updates] Shutdown signal received, stopping update "
                                           "watcher")
                                  .empty();
       ++i) {
    std::this_thread::sleep_for(2ms);
  }
  // Exactly one message: the loop must leave at the stop and not go round again.
  EXPECT_EQ(logs_.WithMsg("[updates] Shutdown signal received, stopping update watcher").size(),
            1u);
  EXPECT_FALSE(logs_.WithMsg("[updates] unable to load package catalog").empty());
}

}  // namespace
}  // namespace qv::services
