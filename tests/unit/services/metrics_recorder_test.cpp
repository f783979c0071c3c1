// Tests of the metrics history recorder: the row it makes from a snapshot, the prune and
// read-back boundaries in the column's own time form, unreadable rows, and the loop's first
// row, ticks and stop.
#include "services/metrics_recorder.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stop_token>

#include "../db/db_test_util.h"
#include "../test_support.h"
#include "../wait_for.h"
#include "base/rfc3339.h"

namespace qv::services {
namespace {

using db::testing::MigratedDB;
using qv::testing::LogCapture;
using qv::testing::WaitFor;
using namespace std::chrono_literals;

// The parse result is dereferenced without a check, so callers must pass a well-formed RFC 3339
// literal. An offset in the text is folded into the returned instant.
std::chrono::system_clock::time_point At(const char* rfc3339) {
  return base::ParseRFC3339(rfc3339)->time;
}

// Googletest builds a new fixture for each TEST_F, so a test starts with its own migrated database
// and a clock standing at 2026-12-19 10:00:00 UTC. The log capture is declared before the database
// and is therefore destroyed after it.
class MetricsHistoryTest : public ::testing::Test {
 protected:
  // Put stores one row at `when` (UTC, the column's form) with cpu_avg `cpu`.
  void Put(std::chrono::system_clock::time_point when, double cpu) {
    // A cutoff of zero days is `when` itself, so HistoryCutoff serves here as the formatter and
    // seeded rows have the same text form as the boundary they are compared with. The columns not
    // named in the INSERT take their schema defaults. A failed ASSERT leaves this helper, not the
    // calling test.
    ASSERT_TRUE(m_.db().Exec("INSERT INTO metrics_history (timestamp, cpu_avg) VALUES (?, ?)",
                             {db::HistoryCutoff(when, 0), cpu}));
  }
  // Reads the table directly in id order, which is insertion order, with no time window. Tests use
  // it to see what is really stored, where GetMetricsHistory would hide rows older than the days
  // asked for.
  std::vector<double> StoredCPU() {
    std::vector<double> out;
    auto rows = m_.db().Query("SELECT cpu_avg FROM metrics_history ORDER BY id");
    for (const auto& r : *rows) out.push_back(r.Double(0));
    return out;
  }

  LogCapture logs_;
  MigratedDB m_;
  base::FakeClock clock_{At("2026-12-19T10:00:00Z")};
};

// The second argument is a number of days to go back, and the result is UTC with a space and no
// zone. 00:30 at +02:00 is 22:30 UTC on the day before, which in 2026 is 28 February. Ninety days
// before 19 December is 20 September: 19 days reach 30 November, 30 more 31 October, 31 more 30
// September, and the last 10 the 20th.
TEST(MetricsHistoryCutoffTest, WritesTheColumnsOwnUTCForm) {
  EXPECT_EQ(db::HistoryCutoff(At("2026-12-19T10:00:00Z"), 1), "2026-12-18 10:00:00");
  EXPECT_EQ(db::HistoryCutoff(At("2026-03-01T00:30:00+02:00"), 0), "2026-02-28 22:30:00");
  EXPECT_EQ(db::HistoryCutoff(At("2026-12-19T10:00:00Z"), 90), "2026-09-20 10:00:00");
}

// With the clock at 2026-12-19 10:00 the 90-day cutoff is 2026-09-20 10:00:00. The first row lies
// at 11:00 that day and stays, the second at 09:59 and goes, so an error of an hour in the cutoff
// would show in one of them.
TEST_F(MetricsHistoryTest, PruneKeepsNinetyDaysToTheMinute) {
  const auto now = clock_.Now();
  Put(now - 24h * 89 - 23h, 1);         // kept
  Put(now - 24h * 90 - 1min, 2);        // deleted
  Put(now - 24h * 200, 3);              // deleted
  Put(now - 1min, 4);                   // kept
  // The recorder gets the same fake clock that dated the rows. With the real time the distance to
  // the cutoff would depend on the day the test runs.
  MetricsRecorder recorder({.db = &m_.db(), .clock = &clock_});
  recorder.pruneOldMetrics();
  EXPECT_EQ(StoredCPU(), (std::vector<double>{1, 4}));
  auto lines = logs_.WithMsg("pruned old entries");
  // One prune writes a single line that carries the number of deleted rows, not a line per row.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["count"], 2);
  EXPECT_EQ(lines[0]["retention"], "90d");

  // The capture keeps earlier lines, so it is emptied first. Otherwise the line of the first prune
  // would be found again below.
  logs_.Clear();
  recorder.pruneOldMetrics();  // nothing left to delete: no line
  EXPECT_TRUE(logs_.WithMsg("pruned old entries").empty());
}

// The rows go in out of time order, as 4, 2, 1, 3, so an answer sorted by id would fail. One day
// back from the clock is 2026-12-18 10:00:00, and the row on that second belongs to the window
// while the one a second earlier does not, which leaves 2, 3, 4.
TEST_F(MetricsHistoryTest, HistoryIsTheLastDaysToTheSecondOldestFirst) {
  const auto now = clock_.Now();
  Put(now - 1h, 4);                    // today 09:00
  Put(now - 24h, 2);                   // yesterday 10:00:00, the boundary itself
  Put(now - 24h - 1s, 1);              // yesterday 09:59:59
  Put(now - 11h, 3);                   // yesterday 23:00
  auto rows = GetMetricsHistory(&m_.db(), 1, clock_);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 3u);
  // Timestamps are stored with a space and no zone but are handed out in RFC 3339 form with T and
  // Z.
  EXPECT_EQ((*rows)[0].Timestamp, "2026-12-18T10:00:00Z");
  EXPECT_EQ((*rows)[0].CPUAvg, 2);
  EXPECT_EQ((*rows)[1].Timestamp, "2026-12-18T23:00:00Z");
  EXPECT_EQ((*rows)[2].Timestamp, "2026-12-19T09:00:00Z");
}

// Four passes add four rows that each have one NULL column, beside one complete row. The read must
// succeed and return just the complete row: an unreadable row is dropped without failing the whole
// query.
TEST_F(MetricsHistoryTest, RowsWithANullColumnAreSkipped) {
  Put(clock_.Now() - 2h, 1);
  for (const char* column : {"cpu_avg", "net_rx_bytes", "load_avg_1", "active_conns"}) {
    SCOPED_TRACE(column);
    // The row is dated one hour back, well inside the one-day window, so its absence from the
    // result cannot come from the time filter.
    ASSERT_TRUE(m_.db().Exec(std::string("INSERT INTO metrics_history (timestamp) VALUES (?)"),
                             {db::HistoryCutoff(clock_.Now() - 1h, 0)}));
    // The column name is joined into the text because a placeholder can bind a value but not an
    // identifier. MAX(id) picks the row inserted just above, so rows of earlier passes keep their
    // own NULL.
    ASSERT_TRUE(m_.db().Exec(std::string("UPDATE metrics_history SET ") + column +
                             " = NULL WHERE id = (SELECT MAX(id) FROM metrics_history)"));
  }
  auto rows = GetMetricsHistory(&m_.db(), 1, clock_);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].CPUAvg, 1);
}

TEST_F(MetricsHistoryTest, ClosedDatabaseIsAnError) {
  m_.db().Close();
  EXPECT_FALSE(GetMetricsHistory(&m_.db(), 1, clock_));
  // A null database pointer is reported as an error result too, just like a closed database.
  EXPECT_FALSE(GetMetricsHistory(nullptr, 1, clock_));

  // The two recorder calls return nothing, so a failed write or prune can be seen only in the log.
  // Each must leave one line and come back normally.
  MetricsRecorder recorder({.db = &m_.db(), .metrics = [] { return models::SystemMetrics{}; }});
  recorder.recordMetricsSnapshot();
  recorder.pruneOldMetrics();
  EXPECT_EQ(logs_.WithMsg("failed to store snapshot").size(), 1u);
  EXPECT_EQ(logs_.WithMsg("failed to prune old entries").size(), 1u);
}

TEST(MetricsRowFromTest, MapsTheSnapshotFigures) {
  models::SystemMetrics full;
  full.CPUUsage = 37.5;
  full.Memory = std::map<std::string, double>{{"used", 3.25}, {"total", 16}};
  full.DiskIO = std::map<std::string, double>{{"read_bytes_sec", 1024}, {"write_bytes_sec", 512}};
  full.TotalNetBytes = std::map<std::string, uint64_t>{{"rx", 123456789012}, {"tx", 42}};
  // Three averages go in, but the row has a place for the first one alone, 0.75.
  full.LoadAverage = std::vector<double>{0.75, 0.5, 0.25};
  full.Network = std::map<std::string, nlohmann::ordered_json>{{"active_connections", 17}};

  models::SystemMetrics odd;
  // The counter is unsigned while the row's field is signed 64-bit. A value above INT64_MAX is
  // held at INT64_MAX, where a plain cast would turn UINT64_MAX into -1. The missing "tx" becomes
  // 0.
  odd.TotalNetBytes = std::map<std::string, uint64_t>{{"rx", UINT64_MAX}};
  odd.LoadAverage = std::vector<double>{};
  // A connection count that is not a whole number is stored as 0, neither rounded nor cut to 17.
  // The empty load list above likewise gives 0 and must not be indexed.
  odd.Network = std::map<std::string, nlohmann::ordered_json>{{"active_connections", 17.5}};

  struct Case {
    const char* name;
    models::SystemMetrics in;
    db::MetricsRowValues want;
  };
  // The wanted rows are positional and follow the field order of the row struct: CPU, memory used
  // and total, disk read and write, net rx and tx, load, connections. A field added in the middle
  // would shift the figures.
  const std::vector<Case> cases = {
      {"every figure", full, {37.5, 3.25, 16, 1024, 512, 123456789012, 42, 0.75, 17}},
      {"nothing present", models::SystemMetrics{}, {}},
      {"odd values", odd, {0, 0, 0, 0, 0, INT64_MAX, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const db::MetricsRowValues got = MetricsRowFrom(c.in);
    EXPECT_EQ(got.cpu_avg, c.want.cpu_avg);
    EXPECT_EQ(got.mem_used_gb, c.want.mem_used_gb);
    EXPECT_EQ(got.mem_total_gb, c.want.mem_total_gb);
    EXPECT_EQ(got.disk_read_bps, c.want.disk_read_bps);
    EXPECT_EQ(got.disk_write_bps, c.want.disk_write_bps);
    EXPECT_EQ(got.net_rx_bytes, c.want.net_rx_bytes);
    EXPECT_EQ(got.net_tx_bytes, c.want.net_tx_bytes);
    EXPECT_EQ(got.load_avg_1, c.want.load_avg_1);
    EXPECT_EQ(got.active_conns, c.want.active_conns);
  }
}

// Takes one snapshot through the whole path: mapping, INSERT, read-back and JSON. The rx figure of
// 5000000000 is above 2^32 (4294967296), so a 32-bit step anywhere on the way would change it.
TEST_F(MetricsHistoryTest, RecordedRowReadsBackWithEveryValue) {
  models::SystemMetrics s;
  s.CPUUsage = 12.5;
  s.TotalNetBytes = std::map<std::string, uint64_t>{{"rx", 5000000000}, {"tx", 7}};
  s.Network = std::map<std::string, nlohmann::ordered_json>{{"active_connections", 3}};
  MetricsRecorder recorder({.db = &m_.db(), .metrics = [s] { return s; }});
  recorder.recordMetricsSnapshot();
  auto rows = recorder.GetMetricsHistory(1);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const nlohmann::ordered_json j = (*rows)[0].ToJSON();
  // An ordered_json iterates in insertion order, so comparing the collected keys checks their
  // order as well as their names.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "timestamp", "cpu_avg", "mem_used_gb",
                                            "mem_total_gb", "disk_read_bps", "disk_write_bps",
                                            "net_rx_bytes", "net_tx_bytes", "load_avg_1",
                                            "active_conns"}));
  EXPECT_EQ(j["cpu_avg"], 12.5);
  EXPECT_EQ(j["net_rx_bytes"], 5000000000);
  EXPECT_EQ(j["active_conns"], 3);
  // The recorder has no fake clock here, so the test checks the form of the timestamp and its Z
  // ending, not an exact moment.
  EXPECT_TRUE(base::ParseRFC3339(j["timestamp"].get<std::string>()));
  EXPECT_EQ(j["timestamp"].get<std::string>().back(), 'Z');
}

// The stop is requested before the loop starts, yet one row must be written before it ends. The
// one-hour period makes sure that this row is the first one and not the work of a tick.
TEST_F(MetricsHistoryTest, StopDuringTheFirstDelayStillWritesTheFirstRow) {
  std::stop_source lifecycle;
  lifecycle.request_stop();
  MetricsRecorder recorder({.db = &m_.db(),
                            .metrics = [] { return models::SystemMetrics{}; },
                            .context = lifecycle.get_token(),
                            .first_delay = 1ms,
                            .period = 1h});
  recorder.InitMetricsRecorder();
  // The table and the log are read after the loop has ended. Without this wait the checks would
  // race with the first row and the stop line.
  recorder.WaitStopped();
  EXPECT_EQ(StoredCPU().size(), 1u);
  EXPECT_EQ(logs_.WithMsg("shutdown signal received, stopping").size(), 1u);
  auto init = logs_.WithMsg("metrics recorder initialized");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0]["interval"], "15m");
  EXPECT_EQ(init[0]["component"], "metrics-recorder");
}

// Leaving the inner scope destroys the recorder while it waits out a 24-hour delay. The test can
// finish only if the destructor cuts that wait short, and unlike a stop through the token this
// ending writes no first row.
TEST_F(MetricsHistoryTest, DestructionEndsTheLoopInsideTheFirstDelay) {
  {
    MetricsRecorder recorder({.db = &m_.db(),
                              .metrics = [] { return models::SystemMetrics{}; },
                              .first_delay = 24h});
    recorder.InitMetricsRecorder();
  }
  EXPECT_TRUE(StoredCPU().empty());
}

TEST_F(MetricsHistoryTest, EachTickRecordsThenPrunes) {
  Put(clock_.Now() - 24h * 91, -1);  // older than the retention: the first tick removes it
  std::stop_source lifecycle;
  MetricsRecorder recorder({.db = &m_.db(),
                            .metrics = [] { return models::SystemMetrics{}; },
                            .context = lifecycle.get_token(),
                            .clock = &clock_,
                            .first_delay = 1ms,
                            .period = 5ms});
  recorder.InitMetricsRecorder();
  // The default snapshot has a CPU figure of 0, so a leading 0 means that the seeded -1 row is
  // gone. Three rows are then the first one and at least two ticks. The size is tested first so
  // that the index is reached only after rows were found.
  ASSERT_TRUE(WaitFor([&] { return StoredCPU().size() >= 3 && StoredCPU()[0] == 0; }));
  // The loop runs until told to stop, and its stop line is looked for only after it has ended.
  lifecycle.request_stop();
  recorder.WaitStopped();
  EXPECT_EQ(logs_.WithMsg("shutdown signal received, stopping").size(), 1u);
}

}  // namespace
}  // namespace qv::services
