// The store of metrics_history: the thin history of the host's load that the recorder writes
// every quarter of an hour and that the advisors and the backup scheduler read back.
//
//   db::MetricsHistoryStore store(*db);
//   store.Insert({.cpu_avg = 12.5, .load_avg_1 = 0.4});
//   auto rows = store.Since(db::HistoryCutoff(now, 30));  // oldest first
//
// Times in the table are the column default, UTC text "YYYY-MM-DD HH:MM:SS". Cutoffs are
// compared in that same form (an RFC 3339 text would compare wrongly against it: "T" sorts
// after " "), so HistoryCutoff writes them that way; rows read back carry the time in RFC 3339
// UTC ("...Z"), as DATETIME columns read back. Like the other stores it holds only a reference
// to the handle; every call runs one statement.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "db/database.h"

namespace qv::db {

// MetricsSnapshot is one metrics_history row as read back.
struct MetricsSnapshot {
  int64_t ID = 0;
  std::string Timestamp;  // RFC 3339 UTC, "2026-12-19T09:15:00Z"
  double CPUAvg = 0;
  double MemUsedGB = 0;
  double MemTotalGB = 0;
  double DiskReadBps = 0;
  double DiskWriteBps = 0;
  int64_t NetRxBytes = 0;
  int64_t NetTxBytes = 0;
  double LoadAvg1 = 0;
  int64_t ActiveConns = 0;

  bool operator==(const MetricsSnapshot&) const = default;

  // ToJSON writes "id", "timestamp", "cpu_avg", "mem_used_gb", "mem_total_gb", "disk_read_bps",
  // "disk_write_bps", "net_rx_bytes", "net_tx_bytes", "load_avg_1", "active_conns" in that
  // order.
  nlohmann::ordered_json ToJSON() const;
};

// MetricsRowValues are the nine bound values of one new row (the time is the column default).
struct MetricsRowValues {
  double cpu_avg = 0;
  double mem_used_gb = 0;
  double mem_total_gb = 0;
  double disk_read_bps = 0;
  double disk_write_bps = 0;
  int64_t net_rx_bytes = 0;
  int64_t net_tx_bytes = 0;
  double load_avg_1 = 0;
  int64_t active_conns = 0;
};

// HistoryCutoff returns `now` minus `days` whole days as UTC text "YYYY-MM-DD HH:MM:SS", the
// column's own form (what datetime('now', '-N days') gives at that moment).
std::string HistoryCutoff(std::chrono::system_clock::time_point now, int days);

class MetricsHistoryStore {
 public:
  explicit MetricsHistoryStore(Database& db) : db_(db) {}

  // Insert writes one row with the nine values in table order.
  [[nodiscard]] std::expected<void, Error> Insert(const MetricsRowValues& v);

  // DeleteBefore deletes the rows stored before `cutoff` (HistoryCutoff form) and returns how
  // many went.
  [[nodiscard]] std::expected<int64_t, Error> DeleteBefore(const std::string& cutoff);

  // Since returns the rows stored at or after `cutoff` (HistoryCutoff form), oldest first. A
  // row with a NULL in any of its columns cannot be read and is left out.
  [[nodiscard]] std::expected<std::vector<MetricsSnapshot>, Error> Since(
      const std::string& cutoff);

 private:
  Database& db_;
};

}  // namespace qv::db
