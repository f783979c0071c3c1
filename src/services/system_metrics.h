// The live host snapshot: CPU, memory, swap, file systems, disk and network rates, TCP
// connections, uptime, load, the top processes and the graphics cards, as one SystemMetrics
// record. The single source of live host figures for every caller in the program.
//
//   qv::services::InitSystemMetrics();                      // at start: CPU baseline = now
//   qv::models::SystemMetrics m = qv::services::GetSystemMetricsCore();
//
// Design note: every rate is the difference against the previous snapshot of *any* caller,
// so one MetricsCollector holds one set of baselines. The CPU, disk and network baselines sit
// under one lock (baseline_mu_); each step reads its counters, takes the time, computes its
// rate and replaces its baseline while holding it, so two concurrent snapshots never pair a
// counter with another caller's time, and a baseline never moves backwards in time. The
// process cache has its own lock (process_mu_), held through a rescan, so concurrent callers
// wait for one scan instead of running several, and never stall the rate steps meanwhile;
// callers get a copy of the cache. No step sleeps or samples over an interval. Nothing fails
// and nothing is logged: a source that cannot be read contributes zeros, empty texts or empty
// lists.
//
// Counters that go backwards (an interface or disk removed, a counter reset, a 32-bit counter
// wrapping) give a rate of 0 for that interval, not the near-2^64 figure that unsigned
// subtraction would give.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "models/system_metrics.h"
#include "platform/cpufreq.h"
#include "platform/diskstats.h"
#include "platform/drm_cards.h"
#include "platform/fs_usage.h"
#include "platform/host_roots.h"
#include "platform/loadavg.h"
#include "platform/meminfo.h"
#include "platform/mounts.h"
#include "platform/net_dev.h"
#include "platform/proc_stat.h"
#include "platform/processes.h"
#include "platform/tcp_connections.h"
#include "platform/uptime.h"

namespace qv::services {

// StatFSFunc asks the usage of the file system mounted at a path. Must be thread-safe.
using StatFSFunc = std::function<std::optional<platform::FsUsage>(const std::string&)>;
// PciProductFunc names a PCI device (vendor, device), nullopt when unknown. Thread-safe.
using PciProductFunc = std::function<std::optional<std::string>(uint16_t, uint16_t)>;

// MetricsOptions are the collector's sources; the defaults read the real host.
struct MetricsOptions {
  platform::HostRoots roots;
  // clock gives the times between snapshots (its steady clock). Not owned; must outlive the
  // collector. nullptr: the system clock.
  const base::Clock* clock = nullptr;
  // statfs: empty means platform::StatFS on the mount point as listed.
  StatFSFunc statfs;
  // pci_product: empty means the system PCI database (platform::ProcessPciNames).
  PciProductFunc pci_product;
  // process_cache_interval: a process list younger than this (or exactly this old) is reused.
  std::chrono::nanoseconds process_cache_interval = std::chrono::seconds(5);
  // clock_ticks and page_size of /proc figures; 0 means the running system's values.
  int64_t clock_ticks = 0;
  int64_t page_size = 0;
  // tcp_netlink: count established connections through sock_diag (the calling process's
  // network namespace, whatever the roots) before reading <proc>/net/tcp and tcp6.
  bool tcp_netlink = true;
};

// SnapshotOptions choose the sources of one snapshot that the two programs differ in.
struct SnapshotOptions {
  // scaling_freq_file: read the kernel's scaling-frequency file before /proc/cpuinfo.
  bool scaling_freq_file = true;
  // gpus: list the graphics cards.
  bool gpus = true;
};

// kProcessListSize is the number of processes a snapshot lists (the busiest by CPU share).
inline constexpr size_t kProcessListSize = 10;

// MetricsCollector takes snapshots and keeps the baselines between them. Thread-safe: any
// number of threads may call Snapshot at once.
class MetricsCollector {
 public:
  // The constructor takes the first CPU baseline, so the first snapshot's CPU figures cover
  // the time since construction.
  explicit MetricsCollector(MetricsOptions options = {});
  MetricsCollector(const MetricsCollector&) = delete;
  MetricsCollector& operator=(const MetricsCollector&) = delete;

  // Snapshot fills one SystemMetrics record and replaces the baselines. Never fails.
  models::SystemMetrics Snapshot(const SnapshotOptions& options = {});

  // LiveCpuFreq returns the current CPU frequency in MHz: the first core's scaling frequency
  // (kHz / 1000) when `scaling_freq_file` and that file reads, else the first "cpu MHz" of
  // /proc/cpuinfo, else 0.
  double LiveCpuFreq(bool scaling_freq_file = true) const;

 private:
  struct CpuFigures {
    double total = 0;
    std::optional<std::vector<double>> per_core;
  };
  struct NetFigures {
    uint64_t rx = 0, tx = 0;
    std::string down, up;
  };
  struct PartitionFigures {
    std::optional<std::vector<models::DiskPartition>> disks;
    double root_total = 0, root_used = 0, root_free = 0;
  };

  CpuFigures ReadCpu();
  PartitionFigures ReadPartitions() const;
  std::pair<double, double> ReadDiskRates();
  NetFigures ReadNetwork();
  std::vector<models::ProcessInfo> Processes(uint64_t mem_total_bytes);
  std::vector<models::ProcessInfo> ScanProcesses(uint64_t mem_total_bytes) const;
  std::vector<models::GpuMetric> Gpus() const;

  MetricsOptions options_;
  const base::Clock& clock_;
  int64_t clock_ticks_;
  int64_t page_size_;
  platform::ProcStatReader proc_stat_;
  platform::MeminfoReader meminfo_;
  platform::MountsReader mounts_;
  platform::DiskStatsReader diskstats_;
  platform::NetDevReader net_dev_;
  platform::TcpConnectionsReader tcp_;
  platform::UptimeReader uptime_;
  platform::LoadavgReader loadavg_;
  platform::ProcessReader processes_;
  platform::CpuFreqReader cpufreq_;
  platform::DrmCardsReader drm_;

  std::mutex baseline_mu_;
  std::optional<platform::CpuTimes> cpu_total_base_;                    // guarded by baseline_mu_
  std::map<int, platform::CpuTimes> cpu_core_base_;                     // guarded by baseline_mu_
  uint64_t lastDiskReadBytes_ = 0, lastDiskWriteBytes_ = 0;             // guarded by baseline_mu_
  std::optional<std::chrono::steady_clock::time_point> lastDiskCheck_;  // guarded
  uint64_t lastNetBytesRecv_ = 0, lastNetBytesSent_ = 0;                // guarded by baseline_mu_
  std::optional<std::chrono::steady_clock::time_point> lastNetCheck_;   // guarded

  std::mutex process_mu_;
  std::vector<models::ProcessInfo> cachedProcesses_;                      // guarded by process_mu_
  std::optional<std::chrono::steady_clock::time_point> lastProcessScan_;  // guarded
};

// GetSystemMetricsCore takes one snapshot with `collector`, the server's collector over the
// real host (built at start-up, so its CPU baseline is the program's start). Never fails.
models::SystemMetrics GetSystemMetricsCore(MetricsCollector& collector);

}  // namespace qv::services
