// The support prompt's data blocks: the metrics text line by line, and the log block.
#include "api/ai/chat_context.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <ctime>
#include <limits>
#include <string>

#include "services/log_store.h"

namespace qv::api {
namespace {

// Fills in each block once and compares the whole text, which fixes line order, units and rounding
// together: 2400.6 MHz prints as 2401, 40.04 GB as 40.0, and the memory share is worked out as 2 /
// 8 = 25.0%.
TEST(AIChatContextTest, MetricsTextWritesEachLineWhenItsFiguresAreThere) {
  models::SystemMetrics m;
  m.CPUUsage = 12.345;
  m.CPUFreqMhz = 2400.6;
  m.Memory = std::map<std::string, double>{{"total", 8}, {"used", 2}};
  m.Swap = std::map<std::string, double>{{"total", 2}, {"used", 0.5}};
  models::DiskPartition root;
  root.MountPoint = "/";
  root.Device = "/dev/sda1";
  root.TotalGB = 100;
  root.UsedGB = 40.04;
  root.UsedPct = 40;
  m.Disks = std::vector<models::DiskPartition>{root};
  m.DiskIO = std::map<std::string, double>{{"read_bytes_sec", 1024.4}, {"write_bytes_sec", 10}};
  // The values are JSON because the map mixes ready-made rate texts with a plain number; the texts
  // must appear without JSON quotes.
  m.Network = std::map<std::string, nlohmann::ordered_json>{
      {"down", "1.5 MB/s"}, {"up", "20 KB/s"}, {"active_connections", 42}};
  m.Uptime = "3 days";
  m.LoadAverage = std::vector<double>{0.5, 0.25, 1};
  m.Processes = std::vector<models::ProcessInfo>{};
  // Seven processes go in and the first five come out, in the order given. 1.25 is exact in
  // binary, so one decimal is a tie that rounds to the even digit and prints 1.2, not 1.3.
  for (int i = 1; i <= 7; ++i) m.Processes->push_back({i, "p" + std::to_string(i), 1.25, 0.5});

  EXPECT_EQ(MetricsContextText(m),
            "=== CURRENT SYSTEM METRICS ===\n"
            "CPU Usage: 12.3%\n"
            "CPU Frequency: 2401 MHz\n"
            "Memory: 2.00 / 8.00 GB (25.0%)\n"
            "Swap: 0.50 / 2.00 GB\n"
            "Disk / (/dev/sda1): 40.0 / 100.0 GB (40.0% used)\n"
            "Disk I/O: Read 1024 B/s, Write 10 B/s\n"
            "Network: Down 1.5 MB/s, Up 20 KB/s, Active Connections: 42\n"
            "Uptime: 3 days\n"
            "Load Average: 0.50 / 0.25 / 1.00\n"
            "Top Processes:\n"
            "  PID 1: p1 (CPU: 1.2%, Mem: 0.5%)\n"
            "  PID 2: p2 (CPU: 1.2%, Mem: 0.5%)\n"
            "  PID 3: p3 (CPU: 1.2%, Mem: 0.5%)\n"
            "  PID 4: p4 (CPU: 1.2%, Mem: 0.5%)\n"
            "  PID 5: p5 (CPU: 1.2%, Mem: 0.5%)\n"
            "=== END METRICS ===\n");
}

// Missing data is handled in two ways. Swap with a zero total, a load average with two of its
// three figures, and the unset disks, disk I/O and processes leave no line or heading at all. CPU,
// memory, network and uptime keep their lines with placeholders: 0 / 0 memory gives NaN%, and
// absent network keys print <nil>.
TEST(AIChatContextTest, MetricsTextLeavesOutWhatIsMissing) {
  models::SystemMetrics m;
  m.Swap = std::map<std::string, double>{{"total", 0}};
  m.LoadAverage = std::vector<double>{1, 2};
  m.Network = std::map<std::string, nlohmann::ordered_json>{{"down", "0 B/s"}};
  m.Memory = std::map<std::string, double>{{"total", 0}, {"used", 0}};
  EXPECT_EQ(MetricsContextText(m),
            "=== CURRENT SYSTEM METRICS ===\n"
            "CPU Usage: 0.0%\n"
            "CPU Frequency: 0 MHz\n"
            "Memory: 0.00 / 0.00 GB (NaN%)\n"
            "Network: Down 0 B/s, Up <nil>, Active Connections: <nil>\n"
            "Uptime: \n"
            "=== END METRICS ===\n");
}

TEST(AIChatContextTest, LogBlockNamesAMissingOrEmptyStoreAndListsTheNewestFirst) {
  EXPECT_EQ(getRecentLogContext(nullptr, 30), "[Log aggregator not available]");
  services::LogAggregator logs;
  EXPECT_EQ(getRecentLogContext(&logs, 30), "[No recent log entries found]");
  // 2026-12-19 09:15:00 UTC and one minute later; the block shows local time (TZ as the test
  // process has it), so the expected texts are made the same way.
  const auto t0 = base::TimePoint(std::chrono::seconds(1797671700));
  // Entries are appended oldest first, one minute apart. Entry 1 has no unit, which shows that the
  // space and colon around the unit stay when it is empty.
  for (int i = 0; i < 3; ++i) {
    logs.Append({.Timestamp = t0 + std::chrono::minutes(i),
                 .Source = "journal",
                 .Unit = i == 1 ? "" : "nginx.service",
                 .Priority = "err",
                 .Message = "line " + std::to_string(i),
                 .Hostname = "h"});
  }
  auto local = [](base::TimePoint t) {
    // to_time_t takes only system_clock's own time_point, so the value is cast to that clock's
    // duration first. The printed format stops at seconds, so nothing visible is lost.
    const time_t secs = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
    struct tm tm {};
    localtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf);
  };
  EXPECT_EQ(getRecentLogContext(&logs, 2),
            "=== RECENT SYSTEM LOGS ===\n"
            "[" +
                local(t0 + std::chrono::minutes(2)) +
                "] [err] [journal] nginx.service: line 2\n"
                "[" +
                local(t0 + std::chrono::minutes(1)) +
                "] [err] [journal] : line 1\n"
                "=== END LOGS ===\n");
}

}  // namespace
}  // namespace qv::api
