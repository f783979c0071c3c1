// Tests of the audit trail store: writing, paging, filters, totals and the JSON of an entry.
#include "db/audit.h"

#include <gtest/gtest.h>

#include "../test_support.h"
#include "base/json.h"
#include "db_test_util.h"

namespace qv::db {
namespace {

using qv::testing::LogCapture;
using testing::MigratedDB;

// The members are built in the order they are declared: the log capture is in place before the
// database exists and outlives it, and db_ can take its address from m_ only because it comes
// after it. It is a pointer so that a test can also pass null.
class DbAuditTest : public ::testing::Test {
 protected:
  // Inserts n rows directly, without RecordAudit, in one transaction, so that 260 rows do not cost
  // 260 commits. created_at is left to the table. A fatal failure in here ends only this helper,
  // not the calling test.
  void Write(int n, std::string_view action, std::string_view user) {
    ASSERT_TRUE(m_.db().Transaction([&](Tx& tx) -> std::expected<void, Error> {
      for (int i = 0; i < n; ++i) {
        auto r = tx.Exec(
            "INSERT INTO admin_audit_log (user_id, username, action, target_id) VALUES (?, ?, ?, "
            "?)",
            {1, user, action, std::to_string(i)});
        // Returning the error makes Transaction undo the rows already inserted, and the assertion
        // around it then fails.
        if (!r) return std::unexpected(r.error());
      }
      return {};
    }));
  }

  LogCapture logs_;
  MigratedDB m_;
  Database* db_ = &m_.db();
};

TEST_F(DbAuditTest, RecordAuditWritesEveryColumn) {
  // The call hands back no result to check, so the row is read through QueryAuditLog instead. Each
  // value is different, which would show two swapped columns.
  RecordAudit(db_,
              {7, "root", "user_role_change", "user", "12", "role=admin", "10.0.0.9", "curl/8"});
  auto page = QueryAuditLog(db_, 10, 0, "", "");
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_TRUE(page->entries);
  ASSERT_EQ(page->entries->size(), 1u);
  const AuditEntry& e = page->entries->front();
  EXPECT_EQ(e.ID, 1);
  EXPECT_EQ(e.UserID, 7);
  EXPECT_EQ(e.Username, "root");
  EXPECT_EQ(e.Action, "user_role_change");
  EXPECT_EQ(e.TargetType, "user");
  EXPECT_EQ(e.TargetID, "12");
  EXPECT_EQ(e.Detail, "role=admin");
  EXPECT_EQ(e.IPAddress, "10.0.0.9");
  EXPECT_EQ(e.UserAgent, "curl/8");
  ASSERT_EQ(e.CreatedAt.size(), 20u) << e.CreatedAt;  // read back as YYYY-MM-DDTHH:MM:SSZ
  EXPECT_EQ(e.CreatedAt[10], 'T');
  EXPECT_EQ(page->total, 1);
}

TEST_F(DbAuditTest, LimitsFiltersAndTotals) {
  // The wanted numbers come from these three calls: 260 + 5 + 3 = 268 rows in all, 260 + 3 = 263
  // with user_delete, and 5 + 3 = 8 for bob.
  Write(260, "user_delete", "alice");
  Write(5, "backup_download", "bob");
  Write(3, "user_delete", "bob");
  struct Case {
    const char* name;
    int64_t limit, offset;
    const char* action;
    const char* user;
    size_t want_entries;
    int64_t want_total;
  };
  // A limit outside 1 to 200 falls back to 50 and is not cut to 200, so 201 gives a shorter page
  // than 200. The total follows the filters but not limit or offset: user_delete from offset 200
  // reads the last 63 rows and still reports 263.
  const Case cases[] = {
      {"limit 0 becomes 50", 0, 0, "", "", 50, 268},
      {"negative limit becomes 50", -5, 0, "", "", 50, 268},
      {"limit 500 becomes 50", 500, 0, "", "", 50, 268},
      {"limit 200 is kept", 200, 0, "", "", 200, 268},
      {"limit 201 becomes 50", 201, 0, "", "", 50, 268},
      {"limit 1", 1, 0, "", "", 1, 268},
      {"action filter", 200, 0, "backup_download", "", 5, 5},
      {"action filter is case-exact", 200, 0, "USER_DELETE", "", 0, 0},
      {"user filter", 200, 0, "", "bob", 8, 8},
      {"both filters", 200, 0, "user_delete", "bob", 3, 3},
      {"total counts beyond the page", 10, 0, "user_delete", "", 10, 263},
      {"last partial page", 200, 200, "user_delete", "", 63, 263},
      {"offset past the end", 50, 1000, "", "", 0, 268},
      {"negative offset reads from the start", 50, -3, "", "", 50, 268},
      {"quote in filter is only data", 50, 0, "x' OR '1'='1", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = QueryAuditLog(db_, c.limit, c.offset, c.action, c.user);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->entries ? page->entries->size() : 0u, c.want_entries);
    // A page that read nothing is "never filled", not an empty list.
    EXPECT_EQ(page->entries.has_value(), c.want_entries > 0);
    EXPECT_EQ(page->total, c.want_total);
    // An empty filter means any action, so the entries are compared only when a filter was given.
    if (page->entries && *c.action) {
      for (const auto& e : *page->entries) EXPECT_EQ(e.Action, c.action);
    }
  }
}

TEST_F(DbAuditTest, NewestFirstAndUnreadableRowsSkipped) {
  Database& db = m_.db();
  // The times are out of insertion order: sorting by falling id would give February, March,
  // January, so only a sort by time passes.
  ASSERT_TRUE(
      db.Exec("INSERT INTO admin_audit_log (user_id, username, action, created_at) VALUES "
              "(1, 'a', 'x', '2026-01-01 10:00:00'), (1, 'a', 'x', '2026-03-01 10:00:00'), "
              "(1, 'a', 'x', '2026-02-01 10:00:00'), (1, 'a', 'x', NULL)"));
  auto page = QueryAuditLog(db_, 50, 0, "x", "");
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->entries);
  ASSERT_EQ(page->entries->size(), 3u);  // the row without a time cannot be read
  EXPECT_EQ((*page->entries)[0].CreatedAt, "2026-03-01T10:00:00Z");
  EXPECT_EQ((*page->entries)[1].CreatedAt, "2026-02-01T10:00:00Z");
  EXPECT_EQ((*page->entries)[2].CreatedAt, "2026-01-01T10:00:00Z");
  // The total is a count of matching rows, so it includes the one that was skipped while reading.
  EXPECT_EQ(page->total, 4);
}

TEST_F(DbAuditTest, EmptyLogGivesNullEntriesAndZeroTotal) {
  auto page = QueryAuditLog(db_, 50, 0, "", "");
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->entries.has_value());
  EXPECT_EQ(page->total, 0);
  // An unset list turns into JSON null and not into an empty array, so a client can receive null
  // for entries.
  auto j = base::ListOrNull(page->entries, [](const AuditEntry& e) { return e.ToJSON(); });
  EXPECT_TRUE(j.is_null());
}

TEST_F(DbAuditTest, WriteFailuresAreOnlyLogged) {
  // Without the table the insert fails while the handle stays open, which is the case that must be
  // logged.
  ASSERT_TRUE(m_.db().Exec("DROP TABLE admin_audit_log"));
  RecordAudit(db_, {1, "root", "user_delete", "user", "5", "", "", ""});
  auto logged = logs_.WithMsg("failed to record audit entry");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["action"], "user_delete");
  EXPECT_EQ(logged[0]["target_id"], "5");
  EXPECT_EQ(logged[0]["level"], "ERROR");
  EXPECT_FALSE(QueryAuditLog(db_, 50, 0, "", ""));  // a read failure goes to the caller

  // Without an open handle nothing happens at all.
  logs_.Clear();
  m_.db().Close();
  RecordAudit(db_, {1, "root", "user_delete", "user", "5", "", "", ""});
  // Null and a closed handle are treated alike: RecordAudit returns without logging, and
  // QueryAuditLog gives an error.
  db_ = nullptr;  // no open handle
  RecordAudit(db_, {1, "root", "user_delete", "user", "5", "", "", ""});
  EXPECT_TRUE(logs_.WithMsg("failed to record audit entry").empty());
  EXPECT_FALSE(QueryAuditLog(db_, 50, 0, "", ""));
}

TEST(DbAuditEntryTest, JSONKeysInOrderWithEscapes) {
  AuditEntry e{3,
               9,
               "ann",
               "oidc_client_create",
               "oidc_client",
               "cid",
               "name=<b>&co",
               "::1",
               "UA",
               "2026-12-19T09:15:00Z"};
  EXPECT_EQ(
      base::DumpJSON(e.ToJSON()),
      R"({"id":3,"user_id":9,"username":"ann","action":"oidc_client_create",)"
      R"("target_type":"oidc_client","target_id":"cid","detail":"name=\u003cb\u003e\u0026co",)"
      R"("ip_address":"::1","user_agent":"UA","created_at":"2026-12-19T09:15:00Z"})");
}

}  // namespace
}  // namespace qv::db
