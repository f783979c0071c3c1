// The snapshot function of quorvelane-alt: the CPU frequency from /proc/cpuinfo alone (no
// scaling-frequency file) and no graphics cards, so its answers never carry a "gpus" key.
#include "services/system_metrics.h"

namespace qv::services {

models::SystemMetrics GetSystemMetricsCore(MetricsCollector& collector) {
  return collector.Snapshot({.scaling_freq_file = false, .gpus = false});
}

}  // namespace qv::services
