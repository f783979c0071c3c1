// Cost of the live host snapshot on the machine running the benchmark: one
// GetSystemMetricsCore call as callers see it (process list from the 5 s cache), the same with
// a process scan on every call, the snapshot written as JSON, and a whole Prometheus text.
//
//   cmake --build <dir> --target qv_bench && <dir>/qv_bench --benchmark_filter=Metrics
#include <benchmark/benchmark.h>

#include <chrono>

#include "api/metrics/prometheus.h"
#include "base/json.h"
#include "platform/tcp_diag.h"
#include "services/system_metrics.h"

namespace {

// BenchCollector is one collector for the benchmarks that only need a snapshot.
qv::services::MetricsCollector& BenchCollector() {
  static qv::services::MetricsCollector collector;
  return collector;
}

void BM_MetricsGetSystemMetricsCore(benchmark::State& state) {
  qv::services::MetricsCollector collector;
  for (auto _ : state) {
    qv::models::SystemMetrics m = qv::services::GetSystemMetricsCore(collector);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_MetricsGetSystemMetricsCore)->Unit(benchmark::kMicrosecond);

void BM_MetricsSnapshotWithProcessScan(benchmark::State& state) {
  qv::services::MetricsOptions options;
  options.process_cache_interval = std::chrono::nanoseconds(0);  // rescan on every call
  qv::services::MetricsCollector collector(options);
  for (auto _ : state) {
    qv::models::SystemMetrics m = collector.Snapshot();
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_MetricsSnapshotWithProcessScan)->Unit(benchmark::kMicrosecond);

void BM_MetricsSnapshotJSON(benchmark::State& state) {
  qv::models::SystemMetrics m = qv::services::GetSystemMetricsCore(BenchCollector());
  for (auto _ : state) {
    std::string body = qv::base::DumpJSON(m.ToJSON());
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_MetricsSnapshotJSON)->Unit(benchmark::kMicrosecond);

void BM_MetricsPrometheusText(benchmark::State& state) {
  for (auto _ : state) {
    qv::api::ExpositionInput in;
    in.runtime = qv::api::ReadRuntimeFigures();
    in.snapshot = qv::services::GetSystemMetricsCore(BenchCollector());
    in.build = qv::api::CurrentBuildInfo();
    std::string text = qv::api::BuildExposition(in);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_MetricsPrometheusText)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// One reader each, to see where a snapshot's time goes on this host.
template <typename F>
void RunReader(benchmark::State& state, F&& read) {
  for (auto _ : state) {
    auto v = read();
    benchmark::DoNotOptimize(v);
  }
}

const qv::platform::HostRoots kRoots;

void BM_MetricsReadProcStat(benchmark::State& s) {
  RunReader(s, [] { return qv::platform::ProcStatReader(kRoots).Read(); });
}
void BM_MetricsReadMeminfo(benchmark::State& s) {
  RunReader(s, [] { return qv::platform::MeminfoReader(kRoots).Read(); });
}
void BM_MetricsReadMountsAndStatFS(benchmark::State& s) {
  RunReader(s, [] {
    auto mounts = qv::platform::MountsReader(kRoots).PhysicalMounts();
    uint64_t total = 0;
    if (mounts) {
      for (const auto& m : *mounts) {
        if (auto u = qv::platform::StatFS(m.mount_point)) total += u->total;
      }
    }
    return total;
  });
}
void BM_MetricsReadDiskstats(benchmark::State& s) {
  RunReader(s, [] { return qv::platform::DiskStatsReader(kRoots).ReadTotals(); });
}
void BM_MetricsReadNetDev(benchmark::State& s) {
  RunReader(s, [] { return qv::platform::NetDevReader(kRoots).Read(); });
}
void BM_MetricsReadTcpConnections(benchmark::State& s) {
  RunReader(s, [] { return qv::platform::TcpConnectionsReader(kRoots).CountEstablished(); });
}
void BM_MetricsReadProcessTable(benchmark::State& s) {
  RunReader(s, [] { return qv::platform::ProcessReader(kRoots).ReadAll(); });
}
void BM_MetricsReadDrmCards(benchmark::State& s) {
  RunReader(s, [] { return qv::platform::DrmCardsReader(kRoots).Cards(); });
}
BENCHMARK(BM_MetricsReadProcStat)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MetricsReadMeminfo)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MetricsReadMountsAndStatFS)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MetricsReadDiskstats)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MetricsReadNetDev)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MetricsReadTcpConnections)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MetricsReadProcessTable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MetricsReadDrmCards)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

void BM_MetricsReadTcpNetlink(benchmark::State& s) {
  RunReader(s, [] { return qv::platform::CountEstablishedByNetlink(); });
}
BENCHMARK(BM_MetricsReadTcpNetlink)->Unit(benchmark::kMicrosecond);

}  // namespace
