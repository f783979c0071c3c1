// The database health report for the health endpoints: reachability, round-trip latency, row
// counts of the main tables and the size of the write-ahead log.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "db/database.h"

namespace qv::db {

// HealthReport is the answer of DBHealthCheck.
struct HealthReport {
  std::string status = "healthy";
  int64_t latency_ms = 0;                       // whole milliseconds of the "SELECT 1" round trip
  std::map<std::string, int64_t> table_counts;  // tables whose count failed are absent
  int64_t wal_pages = 0;                        // frames in the write-ahead log; 0 when unknown

  // ToJSON writes the report as a map: keys "latency_ms", "status", "table_counts",
  // "wal_pages" in ascending order.
  nlohmann::json ToJSON() const;
};

// kHealthCountedTables are the tables whose rows the report counts, in order.
inline constexpr const char* kHealthCountedTables[] = {"users", "active_sessions", "oidc_clients",
                                                       "notifications", "metrics_history"};

// DBHealthCheck runs "SELECT 1" (its failure is returned and there is no report), counts the
// rows of kHealthCountedTables and runs a passive WAL checkpoint, which never waits.
[[nodiscard]] std::expected<HealthReport, Error> DBHealthCheck(Database& db);

}  // namespace qv::db
