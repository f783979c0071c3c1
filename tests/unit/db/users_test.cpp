// Tests of the users table's store: the row mapping, exact look-ups, the first-admin insert and
// failures of the handle.
#include "db/users.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db_test_util.h"

namespace qv::db {
namespace {

// Covers the users store from row mapping to guarded writes, on a migrated database seeded with an
// administrator, a user with a Google id and no password, and a row whose role is NULL. Reads
// return a result around an optional, so a failed query, a missing account and a found one stay
// distinct. Tests that change or delete rows do so on their own fixture's database, and the
// last-administrator cases build a new database each time round the loop.
class DbUsersTest : public ::testing::Test {
 protected:
  // The ids are fixed because the tests look rows up by number. Between them the rows hold both a
  // NULL and a filled value for email, avatar, role, password hash, Google id and the TOTP flag.
  void SetUp() override {
    ASSERT_TRUE(db_.db()
                    .Exec("INSERT INTO users (id, username, email, avatar_url, role, "
                          "password_hash, google_id, totp_enabled) VALUES "
                          "(1, 'root', 'r@x', 'a.png', 'admin', '$2b$hash', NULL, 1), "
                          "(2, 'Alice', NULL, NULL, 'user', NULL, 'g-123', 0), "
                          "(3, 'norole', NULL, NULL, NULL, '', NULL, NULL)")
                    .has_value());
  }
  // Builds a new store for each call, so whatever one call leaves for the next has to be in the
  // database itself.
  UserStore users() { return UserStore(db_.db()); }
  testing::MigratedDB db_;
};

TEST_F(DbUsersTest, RowsMapToTheAccountRecord) {
  auto root = users().FindByID(1);
  ASSERT_TRUE(root.has_value() && root->has_value());
  const UserAccount& r = **root;
  EXPECT_EQ(r.user.ID, 1);
  EXPECT_EQ(r.user.Username, "root");
  EXPECT_EQ(r.user.Email, "r@x");
  EXPECT_EQ(r.user.AvatarURL, "a.png");
  EXPECT_EQ(r.user.Role, "admin");
  EXPECT_EQ(r.password_hash, "$2b$hash");
  // No column holds this flag in the seed. It follows the Google id: NULL gives false here, while
  // "g-123" gives true for Alice below.
  EXPECT_FALSE(r.user.IsOAuth);
  EXPECT_TRUE(r.user.TOTPEnabled);

  auto alice = users().FindByID(2);
  ASSERT_TRUE(alice.has_value() && alice->has_value());
  EXPECT_EQ((*alice)->password_hash, "");  // NULL reads as "no password"
  EXPECT_EQ((*alice)->user.Email, "");
  EXPECT_EQ((*alice)->user.GoogleID, "g-123");
  EXPECT_TRUE((*alice)->user.IsOAuth);
  EXPECT_FALSE((*alice)->user.TOTPEnabled);
}

TEST_F(DbUsersTest, LookUpsAreExact) {
  struct Row {
    std::string username;
    bool found;
  };
  // Upper and lower case count, and so does a trailing space. The entry with a quote must be
  // compared as plain text and find nothing; were it read as SQL, its OR would match rows.
  const std::vector<Row> rows = {
      {"root", true},   {"ROOT", false}, {"Alice", true},        {"alice", false},
      {"root ", false}, {"", false},     {"' OR 1=1 --", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.username);
    auto got = users().FindByUsername(row.username);
    // A name that is not found is still a successful query; only the inner optional is empty.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->has_value(), row.found);
  }
  auto none = users().FindByID(99);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(DbUsersTest, RoleAndName) {
  EXPECT_EQ(users().RoleOf(1).value(), std::optional<std::string>("admin"));
  // A NULL role and a missing account give the same nullopt, so a caller cannot tell them apart
  // through RoleOf.
  EXPECT_EQ(users().RoleOf(3).value(), std::nullopt);   // NULL role
  EXPECT_EQ(users().RoleOf(99).value(), std::nullopt);  // gone
  EXPECT_EQ(users().UsernameOf(2).value(), std::optional<std::string>("Alice"));
  EXPECT_EQ(users().UsernameOf(99).value(), std::nullopt);
}

TEST_F(DbUsersTest, FirstAdminOnlyIntoAnEmptyTableAndEmailUpdate) {
  auto refused = users().CreateFirstAdmin("second", "$2b$x");
  ASSERT_TRUE(refused.has_value());
  // The refusal is an empty inner value, not an error. Any existing row blocks the insert, and the
  // count of 3 shows that nothing was added.
  EXPECT_FALSE(refused->has_value());
  EXPECT_EQ(users().Count().value(), 3);

  ASSERT_TRUE(db_.db().Exec("DELETE FROM users").has_value());
  EXPECT_EQ(users().Count().value(), 0);
  auto made = users().CreateFirstAdmin("boss", "$2b$y");
  ASSERT_TRUE(made.has_value() && made->has_value());
  // The new id is only required to be positive, and the later calls use the returned value. A
  // fixed number would tie the test to how ids are handed out after a delete.
  EXPECT_GT(**made, 0);
  auto boss = users().FindByID(**made);
  ASSERT_TRUE(boss.has_value() && boss->has_value());
  EXPECT_EQ((*boss)->user.Role, "admin");
  EXPECT_EQ((*boss)->password_hash, "$2b$y");

  ASSERT_TRUE(users().UpdateEmail(**made, "boss@example.org").has_value());
  EXPECT_EQ(users().FindByID(**made).value()->user.Email, "boss@example.org");
  EXPECT_TRUE(users().UpdateEmail(12345, "nobody@x").has_value());  // no row, no error
}

TEST_F(DbUsersTest, ListReadsOnlyTheShownColumns) {
  auto list = users().ListUsers();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3u);
  // The expected records; IsOAuth and TOTPEnabled stay false in this list.
  auto user = [](int64_t id, std::string name, std::string email, std::string avatar,
                 std::string role) {
    models::User u;
    u.ID = id;
    u.Username = std::move(name);
    u.Email = std::move(email);
    u.AvatarURL = std::move(avatar);
    u.Role = std::move(role);
    return u;
  };
  // Root's stored TOTP flag is 1, yet the expected record has false, because the list does not
  // fill that field. Comparing whole records also catches a field that is filled by mistake.
  EXPECT_EQ((*list)[0], user(1, "root", "r@x", "a.png", "admin"));
  EXPECT_EQ((*list)[1], user(2, "Alice", "", "", "user"));
  // NULL email, avatar and role all come out as empty text in the list, unlike RoleOf, which gives
  // nullopt for the NULL role.
  EXPECT_EQ((*list)[2], user(3, "norole", "", "", ""));
  EXPECT_EQ(users().CountAdmins(), 1);
}

// The last-administrator guard is inside the write: each row starts from root (admin), Alice
// (user) and a NULL role, plus `extra_admins` more administrators, and says how many rows the
// write changes; an administrator always remains.
TEST_F(DbUsersTest, WritesKeepTheLastAdministrator) {
  struct Case {
    const char* name;
    int extra_admins;
    bool remove;  // delete instead of a role change
    int64_t id;
    const char* role;
    int64_t changed;
  };
  // Demoting the only administrator changes 0 rows, but giving that account "admin" again changes
  // 1, since no administrator is lost. Setting Alice to "user" again also counts as 1: the number
  // is of rows matched by the write, not of values that differ. An unknown id gives 0 as well, so
  // 0 alone does not tell a refusal from a missing account.
  const Case cases[] = {
      {"demote the only admin", 0, false, 1, "user", 0},
      {"demote one of two", 1, false, 1, "user", 1},
      {"re-promote the only admin", 0, false, 1, "admin", 1},
      {"demote a plain user again", 0, false, 2, "user", 1},
      {"promote a NULL role", 0, false, 3, "admin", 1},
      {"give a NULL role the user role", 0, false, 3, "user", 1},
      {"unknown id", 0, false, 99, "user", 0},
      {"delete the only admin", 0, true, 1, "", 0},
      {"delete one of two", 1, true, 1, "", 1},
      {"delete a plain user", 0, true, 2, "", 1},
      {"delete a NULL role", 0, true, 3, "", 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new database per case keeps one case's demotion or delete from changing the number of
    // administrators the next one starts with.
    testing::MigratedDB fresh;
    UserStore store(fresh.db());
    ASSERT_TRUE(fresh.db()
                    .Exec("INSERT INTO users (id, username, role) VALUES (1, 'root', 'admin'), "
                          "(2, 'Alice', 'user'), (3, 'norole', NULL)")
                    .has_value());
    // Any positive number adds the one account with id 4; the table uses only 0 and 1.
    if (tc.extra_admins > 0) {
      ASSERT_TRUE(
          fresh.db().Exec("INSERT INTO users (id, username, role) VALUES (4, 'b', 'admin')"));
    }
    auto changed =
        tc.remove ? store.DeleteKeepingAnAdmin(tc.id) : store.SetRoleKeepingAnAdmin(tc.id, tc.role);
    // A write held back by the guard is a success with 0 rows changed, so the error side is left
    // for failures of the database.
    ASSERT_TRUE(changed.has_value()) << changed.error().message;
    EXPECT_EQ(*changed, tc.changed);
    // A failed count becomes 0 and so fails this check too.
    EXPECT_GE(store.CountAdmins().value_or(0), 1);
  }
}

TEST_F(DbUsersTest, AClosedHandleFailsEveryCall) {
  db_.db().Close();
  EXPECT_FALSE(users().Count().has_value());
  EXPECT_FALSE(users().FindByID(1).has_value());
  EXPECT_FALSE(users().FindByUsername("root").has_value());
  EXPECT_FALSE(users().RoleOf(1).has_value());
  EXPECT_FALSE(users().UsernameOf(1).has_value());
  EXPECT_FALSE(users().CreateFirstAdmin("x", "y").has_value());
  EXPECT_FALSE(users().UpdateEmail(1, "e").has_value());
  EXPECT_FALSE(users().ListUsers().has_value());
  EXPECT_FALSE(users().CountAdmins().has_value());
  // This would be a permitted change on an open handle, so the failure comes from the handle and
  // not from the guard.
  EXPECT_FALSE(users().SetRoleKeepingAnAdmin(1, "admin").has_value());
  EXPECT_FALSE(users().DeleteKeepingAnAdmin(2).has_value());
}

TEST_F(DbUsersTest, StoredTOTPFlagReadsTheColumnOnlyWhereItExists) {
  EXPECT_EQ(users().StoredTOTPFlag(1), true);
  EXPECT_EQ(users().StoredTOTPFlag(2), false);
  EXPECT_EQ(users().StoredTOTPFlag(3), false);   // NULL
  EXPECT_EQ(users().StoredTOTPFlag(99), false);  // no such account

  // A schema without the column (the other program's) reads false instead of failing.
  ASSERT_TRUE(db_.db().Exec("ALTER TABLE users DROP COLUMN totp_enabled").has_value());
  // Account 1 read true at the start of this test, so false here can only come from the dropped
  // column.
  EXPECT_EQ(users().StoredTOTPFlag(1), false);
}

}  // namespace
}  // namespace qv::db
