// Tests of the database health report.
#include "db/health.h"

#include <gtest/gtest.h>

#include "../test_support.h"
#include "base/json.h"
#include "db_test_util.h"

namespace qv::db {
namespace {

using qv::testing::LogCapture;
using qv::testing::TempDir;
using testing::MigratedDB;

// Runs DBHealthCheck on a freshly migrated database, on one with a table dropped, on one that was
// never migrated, and on a closed handle. A missing table only shortens table_counts and the check
// still succeeds, while a closed handle turns the whole result into an error.
TEST(DbHealthTest, EmptyDatabaseReportsZeroCounts) {
  LogCapture logs;
  MigratedDB m;
  auto report = DBHealthCheck(m.db());
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->status, "healthy");
  EXPECT_GE(report->latency_ms, 0);
  // Comparing the whole map catches an extra table as well as a missing one or a wrong count.
  const std::map<std::string, int64_t> want = {{"active_sessions", 0},
                                               {"metrics_history", 0},
                                               {"notifications", 0},
                                               {"oidc_clients", 0},
                                               {"users", 0}};
  EXPECT_EQ(report->table_counts, want);
  EXPECT_GE(report->wal_pages, 0);

  // A map: keys in ascending order, numbers as integers.
  nlohmann::json j = report->ToJSON();
  // Latency and log size vary between runs. Setting both to 0 lets the full JSON text, key order
  // included, be compared exactly.
  j["latency_ms"] = 0;
  j["wal_pages"] = 0;
  EXPECT_EQ(base::DumpJSON(j),
            R"({"latency_ms":0,"status":"healthy","table_counts":{"active_sessions":0,)"
            R"("metrics_history":0,"notifications":0,"oidc_clients":0,"users":0},"wal_pages":0})");
}

TEST(DbHealthTest, CountsRowsAndSkipsMissingTables) {
  LogCapture logs;
  MigratedDB m;
  ASSERT_TRUE(m.db().Exec("INSERT INTO users (username) VALUES ('a'), ('b')"));
  ASSERT_TRUE(m.db().Exec("DROP TABLE metrics_history"));
  auto report = DBHealthCheck(m.db());
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->table_counts.at("users"), 2);
  EXPECT_EQ(report->table_counts.count("metrics_history"), 0u);
  // Five counted tables less the dropped one.
  EXPECT_EQ(report->table_counts.size(), 4u);
}

TEST(DbHealthTest, WithoutWriteAheadLogTheCheckpointDoesNotFail) {
  TempDir dir;
  // Database::Open alone creates no tables.
  auto raw = Database::Open(dir.File("plain.sqlite"));
  ASSERT_TRUE(raw);
  auto report = DBHealthCheck(**raw);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->table_counts.empty());  // no tables at all
}

TEST(DbHealthTest, ClosedHandleIsAnError) {
  LogCapture logs;
  MigratedDB m;
  // Only the connection is closed; the Database object lives on in the fixture, so the reference
  // passed next is valid.
  m.db().Close();
  auto closed = DBHealthCheck(m.db());
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().IsClosed());
}

}  // namespace
}  // namespace qv::db
