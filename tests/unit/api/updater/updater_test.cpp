// Tests for the self-updater's pieces: the version comparison, the local version file and the
// channel read.
#include "api/updater/updater.h"

#include <gtest/gtest.h>

#include "../../db/db_test_util.h"
#include "../../test_support.h"

namespace qv::api {
namespace {

TEST(ApiUpdaterTest, NewerComparesMajorMinorPatch) {
  struct Row {
    const char* local;
    const char* remote;
    bool newer;
  };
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
  EXPECT_EQ(getLocalVersion(dir.Write("e", "")), "");
  EXPECT_EQ(getLocalVersion(dir.File("missing")), "v3.0.0");
  auto warned = logs.WithMsg("failed to read version file, using default");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["default"], "v3.0.0");
}

TEST(ApiUpdaterTest, TheChannelIsTheStoredOneOrStable) {
  db::testing::MigratedDB mdb;
  EXPECT_EQ(ReadUpdateChannel(nullptr), "stable");
  ASSERT_TRUE(mdb.db().Exec("UPDATE settings SET update_channel = '' WHERE id = 1").has_value());
  EXPECT_EQ(ReadUpdateChannel(&mdb.db()), "stable");
  ASSERT_TRUE(
      mdb.db().Exec("UPDATE settings SET update_channel = 'nightly' WHERE id = 1").has_value());
  EXPECT_EQ(ReadUpdateChannel(&mdb.db()), "nightly");
  mdb.db().Close();
  EXPECT_EQ(ReadUpdateChannel(&mdb.db()), "stable");
}

}  // namespace
}  // namespace qv::api
