// The live-data blocks of the support assistant's system prompt: recent log lines from the log
// store and one snapshot of the host metrics, as plain text.
#pragma once

#include <cstdint>
#include <string>

#include "models/system_metrics.h"

namespace qv::services {
class LogAggregator;
}  // namespace qv::services

namespace qv::api {

// getRecentLogContext returns the newest `count` lines of `logs` between "=== RECENT SYSTEM
// LOGS ===" and "=== END LOGS ===", one "[time] [priority] [source] unit: message" line each
// (time as YYYY-MM-DD HH:MM:SS in local time); "[Log aggregator not available]" without a
// store and "[No recent log entries found]" when it is empty.
std::string getRecentLogContext(const services::LogAggregator* logs, int64_t count);

// MetricsContextText writes `m` as the metrics block ("=== CURRENT SYSTEM METRICS ===" ...
// "=== END METRICS ==="): CPU, memory, swap, disks, disk I/O, network, uptime, load and the
// top five processes, each line only when its figures are there.
std::string MetricsContextText(const models::SystemMetrics& m);

}  // namespace qv::api
