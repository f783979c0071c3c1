// Tests of the log bookmark store: bookmarks kept per user, newest first, timestamps as sent
// (date-like ones read back in RFC 3339 form), unreadable rows skipped.
#include "db/log_bookmarks.h"

#include <gtest/gtest.h>

#include "db_test_util.h"

namespace qv::db {
namespace {

using testing::MigratedDB;

TEST(DbLogBookmarksTest, EachUserSeesOnlyTheirOwnNewestFirst) {
  MigratedDB m;
  LogBookmarkStore store(m.db());
  ASSERT_TRUE(store.Add(1, "sshd", "first", "2026-12-19 09:00:00", ""));
  ASSERT_TRUE(store.Add(2, "cron", "theirs", "x", "n"));
  ASSERT_TRUE(store.Add(1, "kernel", "second", "whenever", "look"));
  ASSERT_TRUE(m.db().Exec("UPDATE log_bookmarks SET created_at = '2026-01-01 00:00:0' || id"));
  // A row with a NULL note cannot be read.
  ASSERT_TRUE(
      m.db().Exec("INSERT INTO log_bookmarks (user_id, log_source, log_line, timestamp, "
                  "note, created_at) VALUES (1, 's', 'l', 't', NULL, '2030-01-01')"));
  auto mine = store.ListFor(1);
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 2u);
  EXPECT_EQ((*mine)[0],
            (LogBookmark{3, "kernel", "second", "whenever", "look", "2026-01-01T00:00:03Z"}));
  EXPECT_EQ((*mine)[1].Timestamp, "2026-12-19T09:00:00Z");
  EXPECT_EQ((*mine)[1].Note, "");
  EXPECT_EQ((*mine)[0].ToJSON().dump(),
            R"({"id":3,"log_source":"kernel","log_line":"second","timestamp":"whenever",)"
            R"("note":"look","created_at":"2026-01-01T00:00:03Z"})");
  auto nobody = store.ListFor(42);
  ASSERT_TRUE(nobody);
  EXPECT_TRUE(nobody->empty());
}

TEST(DbLogBookmarksTest, ClosedHandleFailsBothCalls) {
  MigratedDB m;
  m.db().Close();
  LogBookmarkStore store(m.db());
  EXPECT_FALSE(store.Add(1, "s", "l", "t", ""));
  EXPECT_FALSE(store.ListFor(1));
}

}  // namespace
}  // namespace qv::db
