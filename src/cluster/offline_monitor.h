// The offline monitor: a thread that runs the registry's offline pass once per period.
//
//   OfflineMonitor monitor(registry, std::chrono::seconds(10));   // first pass one period on
//   monitor.Stop();                                               // or the destructor
//
// Design note. The monitor owns its one thread; it waits on a Ticker that wakes on the stop
// token, so Stop (and the destructor) return within one pass. A pass that throws is logged
// and the loop goes on. The running server never stops it: it ends with the process.
#pragma once

#include <chrono>
#include <thread>

#include "cluster/registry.h"

namespace qv::cluster {

// kMonitorPeriod is the production period of the offline pass.
inline constexpr std::chrono::milliseconds kMonitorPeriod = std::chrono::seconds(10);

class OfflineMonitor {
 public:
  // OfflineMonitor starts the thread; `registry` must outlive the monitor.
  OfflineMonitor(ClusterManager& registry, std::chrono::milliseconds period);
  ~OfflineMonitor();
  OfflineMonitor(const OfflineMonitor&) = delete;
  OfflineMonitor& operator=(const OfflineMonitor&) = delete;

  // Stop ends the thread and waits for it.
  void Stop();

 private:
  std::jthread thread_;
};

}  // namespace qv::cluster
