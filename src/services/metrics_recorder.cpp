// The metrics history recorder's loop, its row mapping, pruning and read-back.
#include "services/metrics_recorder.h"

#include <cstdint>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/exception_text.h"
#include "logging/logger.h"
#include "services/lifecycle.h"
#include "services/ticker.h"

namespace qv::services {
namespace {

logging::Logger metricsLog() { return logging::ForDomain("telemetry", "metrics-recorder"); }

double MapValue(const std::optional<std::map<std::string, double>>& m, const char* key) {
  if (!m) return 0;
  auto it = m->find(key);
  return it == m->end() ? 0 : it->second;
}

int64_t ByteTotal(const std::optional<std::map<std::string, uint64_t>>& m, const char* key) {
  if (!m) return 0;
  auto it = m->find(key);
  if (it == m->end()) return 0;
  constexpr uint64_t kTop = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(it->second > kTop ? kTop : it->second);
}

}  // namespace

std::expected<std::vector<MetricsSnapshot>, db::Error> GetMetricsHistory(db::Database* db, int days,
                                                                         const base::Clock& clock) {
  if (db == nullptr) return std::unexpected(db::Error{std::string(db::kClosedMessage)});
  return db::MetricsHistoryStore(*db).Since(db::HistoryCutoff(clock.Now(), days));
}

db::MetricsRowValues MetricsRowFrom(const models::SystemMetrics& m) {
  db::MetricsRowValues v;
  v.cpu_avg = m.CPUUsage;
  v.mem_used_gb = MapValue(m.Memory, "used");
  v.mem_total_gb = MapValue(m.Memory, "total");
  v.disk_read_bps = MapValue(m.DiskIO, "read_bytes_sec");
  v.disk_write_bps = MapValue(m.DiskIO, "write_bytes_sec");
  v.net_rx_bytes = ByteTotal(m.TotalNetBytes, "rx");
  v.net_tx_bytes = ByteTotal(m.TotalNetBytes, "tx");
  if (m.LoadAverage && !m.LoadAverage->empty()) v.load_avg_1 = m.LoadAverage->front();
  if (m.Network) {
    auto it = m.Network->find("active_connections");
    if (it != m.Network->end() && it->second.is_number_integer()) {
      v.active_conns = it->second.is_number_unsigned()
                           ? static_cast<int64_t>(std::min<uint64_t>(
                                 it->second.get<uint64_t>(),
                                 static_cast<uint64_t>(std::numeric_limits<int64_t>::max())))
                           : it->second.get<int64_t>();
    }
  }
  return v;
}

MetricsRecorder::MetricsRecorder(MetricsRecorderOptions options)
    : db_(options.db),
      metrics_(std::move(options.metrics)),
      context_(std::move(options.context)),
      clock_(options.clock ? *options.clock : base::SystemClock::Instance()),
      first_delay_(options.first_delay),
      period_(options.period) {}

MetricsRecorder::~MetricsRecorder() {
  own_stop_.request_stop();
  if (loop_.joinable()) loop_.join();
}

void MetricsRecorder::InitMetricsRecorder() {
  if (loop_.joinable()) return;
  loop_ = std::jthread([this] { runLoop(); });
  metricsLog().Info("metrics recorder initialized", {{"interval", "15m"}});
}

void MetricsRecorder::WaitStopped() {
  if (loop_.joinable()) loop_.join();
}

void MetricsRecorder::recordMetricsSnapshot() {
  try {
    if (!metrics_) return;
    const db::MetricsRowValues values = MetricsRowFrom(metrics_());
    std::expected<void, db::Error> ok =
        db_ ? db::MetricsHistoryStore(*db_).Insert(values)
            : std::unexpected(db::Error{std::string(db::kClosedMessage)});
    if (!ok) metricsLog().Error("failed to store snapshot", {{"error", ok.error().message}});
  } catch (...) {
    metricsLog().Error("failed to store snapshot",
                       {{"error", base::DescribeException(std::current_exception())}});
  }
}

void MetricsRecorder::pruneOlderThan(int days, const char* retention) {
  try {
    std::expected<int64_t, db::Error> gone =
        db_ ? db::MetricsHistoryStore(*db_).DeleteBefore(db::HistoryCutoff(clock_.Now(), days))
            : std::unexpected(db::Error{std::string(db::kClosedMessage)});
    if (!gone) {
      metricsLog().Error("failed to prune old entries", {{"error", gone.error().message}});
    } else if (*gone > 0) {
      metricsLog().Info("pruned old entries", {{"count", *gone}, {"retention", retention}});
    }
  } catch (...) {
    metricsLog().Error("failed to prune old entries",
                       {{"error", base::DescribeException(std::current_exception())}});
  }
}

std::expected<std::vector<MetricsSnapshot>, db::Error> MetricsRecorder::GetMetricsHistory(
    int days) const {
  return services::GetMetricsHistory(db_, days, clock_);
}

void MetricsRecorder::runLoop() {
  try {
    if (!InterruptibleSleep(own_stop_.get_token(), first_delay_)) return;
    recordMetricsSnapshot();
    // From here on the loop also ends on the lifecycle stop.
    std::stop_source stop;
    std::stop_callback on_context(context_, [&stop] { stop.request_stop(); });
    std::stop_callback on_end(own_stop_.get_token(), [&stop] { stop.request_stop(); });
    Ticker ticker(period_);
    while (ticker.Wait(stop.get_token())) {
      recordMetricsSnapshot();
      pruneOldMetrics();
    }
    if (context_.stop_requested()) metricsLog().Info("shutdown signal received, stopping");
  } catch (...) {
    metricsLog().Error("metrics recorder loop failed",
                       {{"error", base::DescribeException(std::current_exception())}});
  }
}

}  // namespace qv::services
