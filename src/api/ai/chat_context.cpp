// Writing the support prompt's log and metrics blocks.
#include "api/ai/chat_context.h"

#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "services/log_store.h"

namespace qv::api {
namespace {

// Fixed prints `v` with `digits` decimals as Go's %f verbs do, including the texts of the
// non-finite values.
std::string Fixed(double v, int digits) {
  // Non-finite values leave before the formatting, because printf would write them as "nan" and
  // "inf" in its own spelling.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // snprintf is bounded by the buffer, so a text longer than 63 characters is cut short instead of
  // running past the end.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// DefaultText is a JSON value in its default text form: a text without quotes, a number or flag
// as written, "<nil>" for an absent or null value.
std::string DefaultText(const nlohmann::ordered_json* v) {
  // MetricsContextText passes a null pointer for a network key that is missing, so this test must
  // come before any use of `v`.
  if (v == nullptr || v->is_null()) return "<nil>";
  if (v->is_string()) return v->get<std::string>();
  // An indent of -1 keeps nested values on one line, and the replace handler substitutes invalid
  // UTF-8, where the default handler would throw.
  return v->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string LocalDateTime(base::TimePoint t) {
  // to_time_t takes only the system clock's own duration, hence the cast; fractions of a second do
  // not reach the text.
  const time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  struct tm tm {};
  // localtime_r fills the caller's own struct, so requests running at the same time do not share a
  // result as they would with localtime.
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

std::string getRecentLogContext(const services::LogAggregator* logs, int64_t count) {
  if (logs == nullptr) return "[Log aggregator not available]";
  services::LogFilter filter;
  filter.Limit = count;
  filter.Offset = 0;
  const auto entries = logs->Query(filter);
  if (entries.empty()) return "[No recent log entries found]";
  std::string out = "=== RECENT SYSTEM LOGS ===\n";
  for (const auto& e : entries) {
    out += "[" + LocalDateTime(e.Timestamp) + "] [" + e.Priority + "] [" + e.Source + "] " +
           e.Unit + ": " + e.Message + "\n";
  }
  out += "=== END LOGS ===\n";
  return out;
}

std::string MetricsContextText(const models::SystemMetrics& m) {
  std::string out = "=== CURRENT SYSTEM METRICS ===\n";
  out += "CPU Usage: " + Fixed(m.CPUUsage, 1) + "%\n";
  out += "CPU Frequency: " + Fixed(m.CPUFreqMhz, 0) + " MHz\n";
  // "total" decides whether the line appears, and a missing "used" counts as 0. With used 4 and
  // total 16 the line reads "Memory: 4.00 / 16.00 GB (25.0%)".
  if (m.Memory && m.Memory->contains("total")) {
    const double total = m.Memory->at("total");
    const double used = m.Memory->contains("used") ? m.Memory->at("used") : 0;
    out += "Memory: " + Fixed(used, 2) + " / " + Fixed(total, 2) + " GB (" +
           Fixed(used / total * 100, 1) + "%)\n";
  }
  // A total of 0 drops the line, so a host without swap shows none.
  if (m.Swap && m.Swap->contains("total") && m.Swap->at("total") > 0) {
    const double used = m.Swap->contains("used") ? m.Swap->at("used") : 0;
    out += "Swap: " + Fixed(used, 2) + " / " + Fixed(m.Swap->at("total"), 2) + " GB\n";
  }
  if (m.Disks) {
    for (const auto& d : *m.Disks) {
      out += "Disk " + d.MountPoint + " (" + d.Device + "): " + Fixed(d.UsedGB, 1) + " / " +
             Fixed(d.TotalGB, 1) + " GB (" + Fixed(d.UsedPct, 1) + "% used)\n";
    }
  }
  // The read rate decides whether the line appears; a missing write rate is printed as 0.
  if (m.DiskIO && m.DiskIO->contains("read_bytes_sec")) {
    const double write =
        m.DiskIO->contains("write_bytes_sec") ? m.DiskIO->at("write_bytes_sec") : 0;
    out += "Disk I/O: Read " + Fixed(m.DiskIO->at("read_bytes_sec"), 0) + " B/s, Write " +
           Fixed(write, 0) + " B/s\n";
  }
  // These values are JSON and are printed as they stand, without rounding. Only "down" is
  // required: if "up" is missing, the line still appears with "Up <nil>".
  if (m.Network && m.Network->contains("down")) {
    auto get = [&m](const char* key) -> const nlohmann::ordered_json* {
      auto it = m.Network->find(key);
      return it == m.Network->end() ? nullptr : &it->second;
    };
    out += "Network: Down " + DefaultText(get("down")) + ", Up " + DefaultText(get("up")) +
           ", Active Connections: " + DefaultText(get("active_connections")) + "\n";
  }
  out += "Uptime: " + m.Uptime + "\n";
  // Indexes 0 to 2 are read below, so a shorter list is skipped.
  if (m.LoadAverage && m.LoadAverage->size() > 2) {
    const auto& l = *m.LoadAverage;
    out +=
        "Load Average: " + Fixed(l[0], 2) + " / " + Fixed(l[1], 2) + " / " + Fixed(l[2], 2) + "\n";
  }
  if (m.Processes && !m.Processes->empty()) {
    out += "Top Processes:\n";
    size_t shown = 0;
    for (const auto& p : *m.Processes) {
      // The counter is compared before it is raised, so five processes are written and the sixth
      // ends the loop. Nothing is sorted here: "top" rests on the order in which the snapshot
      // lists them.
      if (shown++ == 5) break;
      out += "  PID " + std::to_string(p.PID) + ": " + p.Name + " (CPU: " + Fixed(p.CPU, 1) +
             "%, Mem: " + Fixed(p.Mem, 1) + "%)\n";
    }
  }
  out += "=== END METRICS ===\n";
  return out;
}

}  // namespace qv::api
