// Tests of the active_sessions store: the purge compares the stored text, the list is the
// user's own newest first, and the prefix look-up is LIKE over the user's rows only.
#include "db/active_sessions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db_test_util.h"

namespace qv::db {
namespace {

// GoogleTest builds a new fixture for each test, so all of them start from the same three rows:
// two sessions of user 1 and one of user 2. Every jti is eight equal characters and a suffix,
// which lets the tests ask with a bare prefix as well as with the whole value.
class DbActiveSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The rows go in oldest first, so a list in insertion order would fail the newest-first test.
    // A failed insert is fatal, and the test body is then skipped.
    ASSERT_TRUE(db_.db()
                    .Exec("INSERT INTO active_sessions (jti, user_id, ip_address, user_agent, "
                          "expires_at, last_active) VALUES "
                          "('aaaaaaaa-1', 1, '10.0.0.1', 'ua1', '2026-12-19T10:15:00+01:00', "
                          "'2026-12-19 09:00:00'), "
                          "('bbbbbbbb-2', 1, '10.0.0.2', 'ua2', '2026-12-19T10:30:00+01:00', "
                          "'2026-12-19 09:10:00'), "
                          "('cccccccc-3', 2, '10.0.0.3', 'ua3', '2026-12-19T10:45:00+01:00', "
                          "'2026-12-19 09:20:00')")
                    .has_value());
  }
  ActiveSessionStore store() { return ActiveSessionStore(db_.db()); }
  std::vector<std::string> JTIs(int64_t user) {
    std::vector<std::string> out;
    // value() throws if the read failed, so an error cannot pass for an empty list.
    const auto rows = store().ListForUser(user);
    for (const ActiveSession& s : rows.value()) out.push_back(s.jti);
    return out;
  }
  testing::MigratedDB db_;
};

TEST_F(DbActiveSessionsTest, ListIsTheUsersOwnNewestFirst) {
  auto rows = store().ListForUser(1);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  const ActiveSession& newest = (*rows)[0];
  EXPECT_EQ(newest.jti, "bbbbbbbb-2");
  EXPECT_EQ(newest.ip_address, "10.0.0.2");
  EXPECT_EQ(newest.user_agent, "ua2");
  EXPECT_EQ(newest.expires_at, "2026-12-19T10:30:00+01:00");
  EXPECT_EQ(newest.last_active, "2026-12-19T09:10:00Z");
  EXPECT_EQ(JTIs(2), std::vector<std::string>{"cccccccc-3"});
  EXPECT_TRUE(JTIs(3).empty());
}

TEST_F(DbActiveSessionsTest, PurgeRemovesRowsOfEveryUserBeforeTheGivenText) {
  // The three expiries share one offset, so text order is also time order: 10:15 and 10:30 sort
  // before 10:31 and go, 10:45 stays.
  ASSERT_TRUE(store().PurgeExpired("2026-12-19T10:31:00+01:00").has_value());
  EXPECT_TRUE(JTIs(1).empty());
  EXPECT_EQ(JTIs(2), std::vector<std::string>{"cccccccc-3"});
}

TEST_F(DbActiveSessionsTest, PrefixLookUpIsLikeOverTheUsersRows) {
  struct Case {
    const char* prefix;
    int64_t user;
    const char* want;  // "" for no row
  };
  // LIKE ignores ASCII case and takes % and _ as wildcards, so BBBBBBBB and _b______ both find
  // bbbbbbbb-2. The user condition still holds: eight % signs asked for user 2 give only that
  // user's row, and cccccccc asked for user 1 gives none.
  const Case cases[] = {
      {"bbbbbbbb", 1, "bbbbbbbb-2"}, {"BBBBBBBB", 1, "bbbbbbbb-2"}, {"bbbbbbbb-2", 1, "bbbbbbbb-2"},
      {"cccccccc", 1, ""},           {"cccccccc", 2, "cccccccc-3"}, {"%%%%%%%%", 2, "cccccccc-3"},
      {"_b______", 1, "bbbbbbbb-2"}, {"dddddddd", 1, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.prefix);
    auto found = store().FindByPrefix(tc.prefix, tc.user);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->has_value() ? (*found)->jti : "", tc.want);
  }
  auto found = store().FindByPrefix("aaaaaaaa", 1);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->expires_at, "2026-12-19T10:15:00+01:00");
}

TEST_F(DbActiveSessionsTest, DeleteIsExactAndAClosedHandleFails) {
  // A bare prefix matches no jti exactly. Deleting nothing still counts as success, so the row
  // count has to show that both rows stayed.
  ASSERT_TRUE(store().Delete("aaaaaaaa").has_value());
  EXPECT_EQ(JTIs(1).size(), 2u);
  ASSERT_TRUE(store().Delete("aaaaaaaa-1").has_value());
  EXPECT_EQ(JTIs(1), std::vector<std::string>{"bbbbbbbb-2"});
  db_.db().Close();
  EXPECT_FALSE(store().ListForUser(1).has_value());
  EXPECT_FALSE(store().PurgeExpired("x").has_value());
  EXPECT_FALSE(store().FindByPrefix("x", 1).has_value());
  EXPECT_FALSE(store().Delete("x").has_value());
}

}  // namespace
}  // namespace qv::db
