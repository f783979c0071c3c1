// Tests for the self-updater's pieces: the version comparison, the local version file, the
// channel read and the reading of GitHub's answers.
#include "api/updater/updater.h"

#include <gtest/gtest.h>

#include "../../db/db_test_util.h"
#include "../../test_support.h"

namespace qv::api {
namespace {

// Each row asks whether remote is newer than local. Equal versions and older remotes both give
// false, so the answer does not tell those two apart.
TEST(ApiUpdaterTest, NewerComparesMajorMinorPatch) {
  struct Row {
    const char* local;
    const char* remote;
    bool newer;
  };
  // A part that is missing or not a number counts as 0: "1.2" equals "1.2.0", and "v3.x.0" reads
  // as 3.0.0, which is below 3.0.1. "nightly-1a2b3c4" reads as 0.0.0, so any numbered release
  // above that is newer. Suffixes and a fourth part are ignored, so 3.0.0-beta.2 and 3.0.0 are
  // equal in both directions.
  const Row rows[] = {
      {"v3.0.9", "v3.1.0", true},
      {"v3.0.0", "v3.0.1", true},
      {"v3.0.0", "v3.0.0-rc.1", false},
      {"3.0.0-beta.2", "3.0.0", false},
      {"3.0.0", "3.0.0-beta.2", false},
      {"1.2", "1.2.0", false},
      {"", "0.0.1", true},
      {"", "v0.0.0", false},
      {"v3.0.0", "V3.0.1", false},  // only a lower-case "v" is dropped: "V3" counts 0
      {"v3.x.0", "v3.0.1", true},
      {"v3.0.0.9", "v3.0.0.10", false},
      {"nightly-1a2b3c4", "v0.0.1", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.local) + " -> " + r.remote);
    EXPECT_EQ(isNewerVersion(r.local, r.remote), r.newer);
  }
}

TEST(ApiUpdaterTest, TheLocalVersionIsTheTrimmedFileOrTheDefault) {
  qv::testing::LogCapture logs;
  qv::testing::TempDir dir;
  EXPECT_EQ(getLocalVersion(dir.Write("v", "\t v3.4.0 \n")), "v3.4.0");
  // An empty file is a successful read and gives an empty version. The default is only for a file
  // that cannot be read.
  EXPECT_EQ(getLocalVersion(dir.Write("e", "")), "");
  EXPECT_EQ(getLocalVersion(dir.File("missing")), "v3.0.0");
  auto warned = logs.WithMsg("failed to read version file, using default");
  // Three reads and one line: the empty file must not have logged the warning.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["default"], "v3.0.0");
}

// Four ways to end at "stable": no database, an empty setting, and a failed query are checked
// around the one stored value that is returned as it is.
TEST(ApiUpdaterTest, TheChannelIsTheStoredOneOrStable) {
  db::testing::MigratedDB mdb;
  EXPECT_EQ(ReadUpdateChannel(nullptr), "stable");
  ASSERT_TRUE(mdb.db().Exec("UPDATE settings SET update_channel = '' WHERE id = 1").has_value());
  EXPECT_EQ(ReadUpdateChannel(&mdb.db()), "stable");
  ASSERT_TRUE(
      mdb.db().Exec("UPDATE settings SET update_channel = 'nightly' WHERE id = 1").has_value());
  EXPECT_EQ(ReadUpdateChannel(&mdb.db()), "nightly");
  // The stored channel is still "nightly" here. Closing the database makes the read fail, and the
  // failure has to give "stable" instead of an error.
  mdb.db().Close();
  EXPECT_EQ(ReadUpdateChannel(&mdb.db()), "stable");
}

// Each reader against the bodies GitHub may send; nullopt is "not what was asked for".
TEST(ApiUpdaterTest, AnswersAreReadAsReleasesListsAndCommits) {
  using Reader = std::optional<ReleaseFound> (*)(const std::string&);
  struct Case {
    const char* name;
    Reader read;
    std::string body;
    std::optional<ReleaseFound> want;
  };
  const std::string release = R"({"tag_name":"v3.1.0","body":"fixes","html_url":"https://r/1"})";
  // A field that is absent or null reads as empty, while one of the wrong type spoils the whole
  // answer. A null body is an empty result for the two single readers but nothing for the list
  // reader. The commit reader keeps seven characters of the sha, so "1a2b3c4d5e6f" gives
  // "nightly-1a2b3c4", and a shorter sha stays whole.
  const Case cases[] = {
      {"release", ReleaseFromBody, release, ReleaseFound{"v3.1.0", "fixes", "https://r/1"}},
      {"release with nulls", ReleaseFromBody, R"({"tag_name":"v1","body":null})",
       ReleaseFound{"v1", "", ""}},
      {"null release", ReleaseFromBody, "null", ReleaseFound{}},
      {"mistyped tag", ReleaseFromBody, R"({"tag_name":3})", std::nullopt},
      {"a list is no release", ReleaseFromBody, "[" + release + "]", std::nullopt},
      {"not JSON", ReleaseFromBody, "{nope", std::nullopt},
      {"first of a list", FirstReleaseFromBody, "[" + release + R"(,{"tag_name":"v3.0.0"}])",
       ReleaseFound{"v3.1.0", "fixes", "https://r/1"}},
      {"empty list", FirstReleaseFromBody, "[]", std::nullopt},
      {"null list", FirstReleaseFromBody, "null", std::nullopt},
      {"a bad item spoils the list", FirstReleaseFromBody, "[" + release + R"(,{"body":1}])",
       std::nullopt},
      {"one release is no list", FirstReleaseFromBody, release, std::nullopt},
      {"commit", NightlyFromBody,
       R"({"sha":"1a2b3c4d5e6f","html_url":"https://c/1","commit":{"message":"fix it"}})",
       ReleaseFound{"nightly-1a2b3c4", "fix it", "https://c/1"}},
      {"short sha", NightlyFromBody, R"({"sha":"abc","html_url":"h"})",
       ReleaseFound{"nightly-abc", "", "h"}},
      {"seven characters", NightlyFromBody, R"({"sha":"abcdefg"})",
       ReleaseFound{"nightly-abcdefg", "", ""}},
      {"null commit", NightlyFromBody, "null", ReleaseFound{"nightly-", "", ""}},
      {"mistyped message", NightlyFromBody, R"({"sha":"abc","commit":{"message":1}})",
       std::nullopt},
      {"a list is no commit", NightlyFromBody, "[]", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.read(c.body);
    // Has to stop the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->version, c.want->version);
    EXPECT_EQ(got->notes, c.want->notes);
    EXPECT_EQ(got->page, c.want->page);
  }
}

}  // namespace
}  // namespace qv::api
