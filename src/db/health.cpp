// The database health report for the health endpoints.
#include "db/health.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <string_view>

namespace qv::db {

// Times one trivial query, then gathers row counts and the write-ahead log size, and renders the
// result as JSON. Only a failure of that first query prevents a report; later failures leave a
// count out or the log size at 0. Each query takes the database lock separately, so the counts are
// not one snapshot.
nlohmann::json HealthReport::ToJSON() const {
  nlohmann::json out = nlohmann::json::object();
  out["status"] = status;
  out["latency_ms"] = latency_ms;
  nlohmann::json counts = nlohmann::json::object();
  for (const auto& [table, n] : table_counts) counts[table] = n;
  out["table_counts"] = counts;
  out["wal_pages"] = wal_pages;
  return out;
}

std::expected<HealthReport, Error> DBHealthCheck(Database& db) {
  HealthReport report;
  auto start = std::chrono::steady_clock::now();
  auto one = db.QueryRow("SELECT 1");
  if (!one) return std::unexpected(one.error());
  if (!*one) return std::unexpected(Error{"SELECT 1 returned no row", 0});
  (void)(*one)->Int(0);
  // Taken before the counts, so large tables do not inflate the latency.
  report.latency_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();

  for (const char* table : kHealthCountedTables) {
    // Table names come from the fixed list above, never from input.
    auto count = db.QueryRow(std::string("SELECT COUNT(*) FROM ") + table);
    if (count && *count) report.table_counts[table] = (*count)->Int(0);
  }

  auto wal = db.QueryRow("PRAGMA wal_checkpoint(PASSIVE)");
  if (wal && *wal && (*wal)->size() >= 2) {
    // Column 1 of the checkpoint row is the number of frames in the log.
    if (const int64_t* frames = (*wal)->Get(1).IfInt()) report.wal_pages = *frames;
  }
  return report;
}

}  // namespace qv::db
