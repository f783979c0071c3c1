// Tests for the package catalogue: the candidate search, decoding with keys in any case, the
// automation overrides, each package's state and the merged update state.
#include "services/package_catalog.h"

#include <gtest/gtest.h>

#include <thread>

#include "../db/db_test_util.h"
#include "../test_support.h"
#include "services/package_jobs.h"

namespace qv::services {
namespace {

using qv::testing::LogCapture;
using qv::testing::TempDir;

// The seven fixed candidates close the list in each row; the setting and the executable directory
// only put paths in front of them, the setting first. With both given the result has nine entries:
// /etc/p.json, then /srv/qv/bin/config/packages.json, then the seven.
TEST(PackageCatalogTest, CandidatePathsFollowTheFixedOrder) {
  const std::vector<std::string> tail = {"config/packages.json",
                                         "backend/config/packages.json",
                                         "../backend/config/packages.json",
                                         "/opt/Quorvelane/backend/config/packages.json",
                                         "../dashboard/config/packages.json",
                                         "dashboard/config/packages.json",
                                         "/opt/Quorvelane/dashboard/config/packages.json"};
  struct Row {
    const char* name;
    std::string env;
    std::string exe_dir;
    std::vector<std::string> head;
  };
  // The space before /etc/p.json has to survive, so trimming the setting would fail the second
  // row. An empty setting or directory adds no entry at all; a blank path or a bare
  // /config/packages.json would show up as a difference.
  const Row rows[] = {
      {"nothing known", "", "", {}},
      {"setting only, kept as written", " /etc/p.json", "", {" /etc/p.json"}},
      {"executable directory only", "", "/srv/qv/bin", {"/srv/qv/bin/config/packages.json"}},
      {"both", "/etc/p.json", "/srv/qv/bin", {"/etc/p.json", "/srv/qv/bin/config/packages.json"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> want = r.head;
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(resolveConfigPaths(r.env, r.exe_dir, "packages.json"), want);
  }
}

TEST(PackageCatalogTest, TheFirstReadableCandidateWins) {
  LogCapture logs;
  TempDir dir;
  const std::string second = dir.Write("b.json", "B");
  dir.Write("c.json", "C");
  // A directory exists but holds no text to read, so a search that only checked for existence
  // would stop here. It stands before b.json in the list to prove that it is passed over.
  std::filesystem::create_directories(dir.File("adir"));
  auto got =
      readFirstConfigFile({dir.File("missing.json"), dir.File("adir"), second, dir.File("c.json")});
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, "B");
  auto loaded = logs.WithMsg("[config] loaded config from");
  // c.json is readable too, yet a single record with the path of b.json is expected: the search
  // ends at its first hit.
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]["path"], second);

  // Dropping the earlier records keeps the counts below to the second search, where no candidate
  // can be read.
  logs.Clear();
  auto none = readFirstConfigFile({dir.File("x.json"), dir.File("y.json")});
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().find(dir.File("y.json")), std::string::npos) << none.error();
  auto warned = logs.WithMsg("[config] WARNING: could not find config file; tried paths");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["paths"].size(), 2u);
}

TEST(PackageCatalogTest, DecodingAcceptsKeysInAnyCaseAndRefusesWrongTypes) {
  struct Row {
    const char* name;
    const char* text;
    bool ok;
    // The defaults let refused and empty rows leave these out. For the null entry they are the
    // values that an empty package must show.
    size_t count = 0;
    std::string first_name = "";
    std::string first_label = "";
    int64_t first_hits = 0;
  };
  // Two spellings of one key are resolved by their place in the text, not by a preference for the
  // exact one: name a followed by Name b gives b. A wrong type in one field refuses the whole list
  // instead of dropping that entry.
  const Row rows[] = {
      {"empty array", "[]", true, 0},
      {"null", "null", true, 0},
      {"exact keys", R"([{"name":"nginx","label":"Nginx","hits":3}])", true, 1, "nginx", "Nginx",
       3},
      {"keys in other cases", R"([{"NAME":"nginx","Label":"Nginx","HiTs":4,"extra":1}])", true, 1,
       "nginx", "Nginx", 4},
      {"the last of two spellings wins", R"([{"name":"a","Name":"b"}])", true, 1, "b"},
      {"a null entry is an empty package", "[null]", true, 1, ""},
      {"an object", R"({"name":"nginx"})", false},
      {"a text", R"("packages")", false},
      {"not JSON", "[{", false},
      {"hits as text", R"([{"name":"x","hits":"3"}])", false},
      {"hits with a fraction", R"([{"name":"x","hits":1.5}])", false},
      {"a command that is not a list", R"([{"name":"x","version_command":"nginx -v"}])", false},
      {"an entry that is not an object", R"([1])", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = ParsePackageList(r.text);
    // A mismatch ends the test here, so the value is read below only when the text was parsed.
    ASSERT_EQ(got.has_value(), r.ok);
    if (!r.ok) continue;
    ASSERT_EQ(got->size(), r.count);
    if (r.count == 0) continue;
    EXPECT_EQ((*got)[0].Name, r.first_name);
    EXPECT_EQ((*got)[0].Label, r.first_label);
    EXPECT_EQ((*got)[0].Hits, r.first_hits);
  }
}

TEST(PackageCatalogTest, AutomationTextsThatAreNotAnObjectOfEntriesGiveNoOverrides) {
  // Broken JSON, an array at the top and a mistyped field inside one entry are each refused
  // outright; none of them yields a partly filled map.
  EXPECT_FALSE(ParsePackageAutomation("{").has_value());
  EXPECT_FALSE(ParsePackageAutomation("[]").has_value());
  EXPECT_FALSE(ParsePackageAutomation(R"({"nginx":{"version_command":"x"}})").has_value());
  // Field names match in any case, so UPDATE_SOURCE is found. A null entry is still kept in the
  // map under its name.
  auto ok = ParsePackageAutomation(R"({"nginx":{"UPDATE_SOURCE":"apt"},"Redis":null})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->at("nginx").UpdateSource, "apt");
  EXPECT_TRUE(ok->contains("Redis"));  // names are kept as written
}

// CatalogTree is a catalogue and an automation file in a temporary directory.
class CatalogTree {
 public:
  CatalogTree() = default;
  std::string Packages(std::string_view text) const { return dir_.Write("packages.json", text); }
  std::string Automation(std::string_view text) const {
    return dir_.Write("package_automation.json", text);
  }
  // The lambdas hold full paths by value, so the options can be copied, changed and used after
  // this call. The files need not exist yet: a test may write them later, or leave the automation
  // file out and still get its packages.
  PackageCatalogOptions Options() const {
    PackageCatalogOptions o;
    o.packages_path = [p = dir_.File("packages.json")] { return p; };
    o.automation_path = [p = dir_.File("package_automation.json")] { return p; };
    return o;
  }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_{"catalog"};
};

TEST(PackageCatalogTest, StatesComeFromTheJobThenTheLockFile) {
  LogCapture logs;
  CatalogTree tree;
  // The lock file is empty on purpose: that it exists is enough for "installed".
  const std::string lock = tree.dir().Write("nginx.installed", "");
  tree.Packages(R"([
    {"name":"plain","status":"installed"},
    {"name":"nginx","lock_file":")" +
                lock + R"("},
    {"name":"gone","lock_file":")" +
                tree.dir().File("nope") + R"("},
    {"name":"busy","lock_file":")" +
                lock + R"("}
  ])");
  PackageJobsOptions jo;
  // This root is never created, so the removal below finds no script and fails without running
  // anything.
  jo.script_roots = {tree.dir().File("no-scripts")};
  // The long linger keeps the ended job on record for the whole test. Once it were removed, the
  // package "busy" would fall back to its lock file and read "installed".
  jo.linger = std::chrono::hours(1);
  PackageJobs jobs(jo);
  jobs.RunPackageAction("remove", "busy", "removepackage-busy");  // fails at once: no script
  PackageCatalogOptions o = tree.Options();
  o.jobs = &jobs;
  PackageCatalog catalog(o);
  auto got = catalog.GetPackages();
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0].Status, "uninstalled");  // a status in the file is always replaced
  EXPECT_EQ((*got)[1].Status, "installed");
  EXPECT_EQ((*got)[2].Status, "uninstalled");
  // The lock file of this package exists, so "installed" here would mean that the job had been
  // ignored.
  EXPECT_NE((*got)[3].Status, "installed");  // the job's "uninstalling" or "failed"
  EXPECT_EQ((*got)[3].Status, jobs.GetPackageJobStatus("busy"));
}

// The override for nginx sets two of the nine fields, and the other seven must come back empty. An
// override therefore replaces the group as a whole; merging field by field would leave github's
// repository and pattern behind an apt source.
TEST(PackageCatalogTest, OverridesReplaceAllNineFieldsAndUnknownNamesAreIgnored) {
  LogCapture logs;
  CatalogTree tree;
  // The raw string needs its own delimiter, because the version patterns contain a closing
  // parenthesis followed by a quote, which would end a plain raw string early.
  tree.Packages(R"J([
    {"name":"nginx","update_source":"github","update_repo":"a/b","update_repo_url":"u",
     "update_package":"p","version_command":["nginx","-v"],"version_regex":"nginx/(\\S+)",
     "sandbox_profile":"strict","sandbox_rw_paths":["/var"],"sandbox_service_units":["n"]},
    {"name":"redis","version_regex":"v(\\d+)"}
  ])J");
  tree.Automation(R"({"nginx":{"update_source":"apt","update_package":"nginx-full"},
                      "ghost":{"update_source":"apt"}})");
  auto got = PackageCatalog(tree.Options()).GetPackages();
  ASSERT_TRUE(got.has_value()) << got.error();
  const models::Package& n = (*got)[0];
  EXPECT_EQ(n.UpdateSource, "apt");
  EXPECT_EQ(n.UpdatePackage, "nginx-full");
  EXPECT_EQ(n.UpdateRepo, "");
  EXPECT_EQ(n.UpdateRepoURL, "");
  EXPECT_TRUE(n.VersionCommand.empty());
  EXPECT_EQ(n.VersionRegex, "");  // an override without a pattern clears it
  EXPECT_EQ(n.SandboxProfile, "");
  EXPECT_TRUE(n.SandboxReadWrite.empty());
  EXPECT_TRUE(n.SandboxServiceIDs.empty());
  EXPECT_EQ((*got)[1].VersionRegex, "v(\\d+)");  // no override: as in the file
}

TEST(PackageCatalogTest, ABrokenAutomationFileMeansNoOverrides) {
  LogCapture logs;
  CatalogTree tree;
  tree.Packages(R"([{"name":"nginx","update_source":"github"}])");
  // The text stops after the key, so it cannot be parsed. Unlike a broken packages.json, which
  // fails the call, this one only costs the overrides, and github stays as the file has it.
  tree.Automation(R"({"nginx":)");
  auto got = PackageCatalog(tree.Options()).GetPackages();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)[0].UpdateSource, "github");
}

TEST(PackageCatalogTest, StoredUpdateStateIsMergedByName) {
  LogCapture logs;
  db::testing::MigratedDB mdb;
  ASSERT_TRUE(db::AppUpdateStore(mdb.db())
                  .Upsert({"nginx", "1.0", "1.1", true, "https://x/releases",
                           "2026-04-15T08:30:00Z", "latest version: boom"})
                  .has_value());
  CatalogTree tree;
  // The redis entry has a version in the file but no stored row, which shows that the merge leaves
  // packages without a row alone instead of blanking their fields.
  tree.Packages(R"([{"name":"nginx"},{"name":"redis","latest_version":"from-file"}])");
  PackageCatalogOptions o = tree.Options();
  o.db = &mdb.db();
  auto got = PackageCatalog(o).GetPackages();
  ASSERT_TRUE(got.has_value());
  const models::Package& n = (*got)[0];
  EXPECT_EQ(n.InstalledVersion, "1.0");
  EXPECT_EQ(n.LatestVersion, "1.1");
  EXPECT_TRUE(n.UpdateAvailable);
  EXPECT_EQ(n.UpdateURL, "https://x/releases");
  EXPECT_EQ(n.UpdateCheckedAt, "2026-04-15T08:30:00Z");
  EXPECT_EQ(n.UpdateError, "latest version: boom");
  EXPECT_EQ((*got)[1].LatestVersion, "from-file");  // no row: what the file holds
  // Closing the database makes the next read fail while the options still point to it. The nginx
  // entry has no version in the file, so an empty one proves that nothing stored was merged.
  mdb.db().Close();
  auto closed = PackageCatalog(o).GetPackages();
  ASSERT_TRUE(closed.has_value());  // a failed read only means no update state
  EXPECT_EQ((*closed)[0].LatestVersion, "");
}

TEST(PackageCatalogTest, FailuresNameTheirStepAndAreLogged) {
  LogCapture logs;
  CatalogTree tree;
  PackageCatalogOptions o = tree.Options();
  o.packages_path = [p = tree.dir().File("missing.json")] { return p; };
  auto missing = PackageCatalog(o).GetPackages();
  ASSERT_FALSE(missing.has_value());
  // Searching backwards from position 0 can match only at the start, so this checks the prefix;
  // the rest of the message is left open.
  EXPECT_EQ(missing.error().rfind("load packages.json: ", 0), 0u) << missing.error();

  tree.Packages(R"({"name":"nginx"})");
  auto mistyped = PackageCatalog(tree.Options()).GetPackages();
  ASSERT_FALSE(mistyped.has_value());
  EXPECT_EQ(mistyped.error().rfind("parse packages.json: ", 0), 0u) << mistyped.error();
  // Each of the two failed calls logs one error record.
  EXPECT_EQ(logs.WithMsg("[packages] ERROR").size(), 2u);
}

// The setting only heads the candidate list and does not replace it: when its file is missing, the
// search goes on to config/packages.json under exe_dir.
TEST(PackageCatalogTest, AMissingSettingFileFallsThroughToTheExecutableDirectory) {
  LogCapture logs;
  TempDir exe;
  exe.Write("config/packages.json", R"([{"name":"from-exe-dir"}])");
  PackageCatalogOptions o;
  o.exe_dir = exe.path();
  o.packages_path = [p = exe.File("nope.json")] { return p; };
  o.automation_path = [] { return std::string(); };
  auto got = PackageCatalog(o).GetPackages();
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Name, "from-exe-dir");
}

}  // namespace
}  // namespace qv::services
