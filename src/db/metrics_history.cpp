// The metrics_history statements and the row mapping.
#include "db/metrics_history.h"

#include <time.h>

#include <nlohmann/json.hpp>

namespace qv::db {

// Records load samples, prunes old ones and reads back those from a cutoff on. Insert leaves the
// time to the table, while DeleteBefore and Since compare that time as text with a string that
// HistoryCutoff builds. Their conditions complement each other: for one cutoff, a row is either
// deleted or still returned by Since, unless a NULL makes it unreadable.
nlohmann::ordered_json MetricsSnapshot::ToJSON() const {
  nlohmann::ordered_json j;
  j["id"] = ID;
  j["timestamp"] = Timestamp;
  j["cpu_avg"] = CPUAvg;
  j["mem_used_gb"] = MemUsedGB;
  j["mem_total_gb"] = MemTotalGB;
  j["disk_read_bps"] = DiskReadBps;
  j["disk_write_bps"] = DiskWriteBps;
  j["net_rx_bytes"] = NetRxBytes;
  j["net_tx_bytes"] = NetTxBytes;
  j["load_avg_1"] = LoadAvg1;
  j["active_conns"] = ActiveConns;
  return j;
}

// Goes back in steps of exactly 24 hours and formats in UTC, so the server's time zone plays no
// part. With now at 2026-12-19 09:15:00 UTC and 30 days the result is "2026-11-19 09:15:00".
std::string HistoryCutoff(std::chrono::system_clock::time_point now, int days) {
  const auto cutoff = now - std::chrono::hours(24) * days;
  const time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(cutoff));
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[32];
  // The text has 19 characters for a four-digit year, which fits the 32-byte buffer; n leaves out
  // the terminating zero.
  const size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

std::expected<void, Error> MetricsHistoryStore::Insert(const MetricsRowValues& v) {
  auto res = db_.Exec(
      "INSERT INTO metrics_history (cpu_avg, mem_used_gb, mem_total_gb, disk_read_bps, "
      "disk_write_bps, net_rx_bytes, net_tx_bytes, load_avg_1, active_conns) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {v.cpu_avg, v.mem_used_gb, v.mem_total_gb, v.disk_read_bps, v.disk_write_bps,
       v.net_rx_bytes, v.net_tx_bytes, v.load_avg_1, v.active_conns});
  if (!res) return std::unexpected(res.error());
  return {};
}

std::expected<int64_t, Error> MetricsHistoryStore::DeleteBefore(const std::string& cutoff) {
  // The comparison is strict, so a row stamped exactly at the cutoff stays.
  auto res = db_.Exec("DELETE FROM metrics_history WHERE timestamp < ?", {cutoff});
  if (!res) return std::unexpected(res.error());
  return res->changes;
}

std::expected<std::vector<MetricsSnapshot>, Error> MetricsHistoryStore::Since(
    const std::string& cutoff) {
  auto rows = db_.Query(
      "SELECT id, timestamp, cpu_avg, mem_used_gb, mem_total_gb, disk_read_bps, "
      "disk_write_bps, net_rx_bytes, net_tx_bytes, load_avg_1, active_conns "
      "FROM metrics_history WHERE timestamp >= ? ORDER BY timestamp ASC",
      {cutoff});
  if (!rows) return std::unexpected(rows.error());
  std::vector<MetricsSnapshot> out;
  // Sized for every row read; skipped rows merely leave spare capacity.
  out.reserve(rows->size());
  for (const Row& r : *rows) {
    bool complete = true;
    // Indexes 0 to 10 cover the 11 selected columns; adding a column means raising this bound and
    // reading it below.
    for (int i = 0; i < 11; ++i) complete = complete && !r.IsNull(i);
    if (!complete) continue;
    MetricsSnapshot s;
    s.ID = r.Int(0);
    s.Timestamp = r.Text(1);
    s.CPUAvg = r.Double(2);
    s.MemUsedGB = r.Double(3);
    s.MemTotalGB = r.Double(4);
    s.DiskReadBps = r.Double(5);
    s.DiskWriteBps = r.Double(6);
    s.NetRxBytes = r.Int(7);
    s.NetTxBytes = r.Int(8);
    s.LoadAvg1 = r.Double(9);
    s.ActiveConns = r.Int(10);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace qv::db
