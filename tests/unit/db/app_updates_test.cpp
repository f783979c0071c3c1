// Tests for the stored update outcomes: what counts as a change, when a notification is due,
// overlapping writes, delete and read-back.
#include "db/app_updates.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "db_test_util.h"

namespace qv::db {
namespace {

// Every record is for "nginx", so repeated calls to Upsert hit the same row. The members are
// filled by position and depend on their order in PackageUpdateRecord.
PackageUpdateRecord Rec(std::string installed, std::string latest, bool available,
                        std::string checked = "2026-04-15T08:30:00Z", std::string error = "") {
  return {"nginx", std::move(installed), std::move(latest), available,
          "",      std::move(checked),   std::move(error)};
}

TEST(DbAppUpdatesTest, ChangesAndNotificationsFollowTheStoredRow) {
  testing::MigratedDB mdb;
  AppUpdateStore store(mdb.db());
  struct Step {
    const char* name;
    PackageUpdateRecord record;
    bool changed;
    bool notify;
  };
  // The order matters, as each step is compared with the row the previous one left. A later check
  // time alone is no change. A notification is due only when available goes from false to true:
  // 1.1 to 1.2 while available is a change without one, and an update that went away and came back
  // notifies again.
  const Step steps[] = {
      {"first row, no update", Rec("1.0", "1.0", false), true, false},
      {"same outcome, later check time", Rec("1.0", "1.0", false, "2026-04-15T09:00:00Z"), false,
       false},
      {"update appears", Rec("1.0", "1.1", true), true, true},
      {"update stays", Rec("1.0", "1.1", true), false, false},
      {"newer latest while available", Rec("1.0", "1.2", true), true, false},
      {"an error text alone is a change", Rec("1.0", "1.2", true, "t", "boom"), true, false},
      {"update gone", Rec("1.2", "1.2", false), true, false},
      {"update back", Rec("1.2", "1.3", true), true, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    auto got = store.Upsert(s.record);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->changed, s.changed);
    EXPECT_EQ(got->notify, s.notify);
  }
  auto all = store.All();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  // The comparison covers the whole record, so the default check time and the empty error of the
  // last step must have replaced "t" and "boom".
  EXPECT_EQ(all->at("nginx"), Rec("1.2", "1.3", true));
}

// With no earlier row, the package counts as having had no update, so the first write can already
// be due a notification.
TEST(DbAppUpdatesTest, AFirstRowWithAnUpdateNotifies) {
  testing::MigratedDB mdb;
  AppUpdateStore store(mdb.db());
  auto got = store.Upsert(Rec("1.0", "2.0", true));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->changed);
  EXPECT_TRUE(got->notify);
}

TEST(DbAppUpdatesTest, OverlappingWritesOfOneOutcomeReportItOnce) {
  testing::MigratedDB mdb;
  AppUpdateStore store(mdb.db());
  // This baseline makes the racing writes a switch from no update to an update. Exactly one of
  // them may see the old row, which holds only if Upsert compares and writes as one unit.
  ASSERT_TRUE(store.Upsert(Rec("1.0", "1.0", false)).has_value());
  std::atomic<int> changed{0}, notified{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto got = store.Upsert(Rec("1.0", "1.1", true));
      if (got && got->changed) ++changed;
      if (got && got->notify) ++notified;
    });
  }
  // The threads use the store and both counters by reference, so they must end before the counts
  // are read and the locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(changed.load(), 1);
  EXPECT_EQ(notified.load(), 1);
}

TEST(DbAppUpdatesTest, DeleteRemovesOnlyThatPackageAndIgnoresAnEmptyName) {
  testing::MigratedDB mdb;
  AppUpdateStore store(mdb.db());
  PackageUpdateRecord other = Rec("3", "3", false);
  // Rec names every record nginx, so the second package needs its name set by hand.
  other.PackageName = "redis";
  ASSERT_TRUE(store.Upsert(Rec("1", "1", false)).has_value());
  ASSERT_TRUE(store.Upsert(other).has_value());
  EXPECT_TRUE(store.Delete("").has_value());
  EXPECT_TRUE(store.Delete("nginx").has_value());
  auto all = store.All();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_TRUE(all->contains("redis"));
}

TEST(DbAppUpdatesTest, AClosedHandleIsAnError) {
  testing::MigratedDB mdb;
  // The store is built while the handle is still open, so the failures below come from the calls
  // themselves.
  AppUpdateStore store(mdb.db());
  mdb.db().Close();
  EXPECT_FALSE(store.Upsert(Rec("1", "1", false)).has_value());
  EXPECT_FALSE(store.All().has_value());
}

}  // namespace
}  // namespace qv::db
