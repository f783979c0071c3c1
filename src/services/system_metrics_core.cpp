// The snapshot function of the main program: every source, graphics cards included. Kept
// alone in its own unit so that the second program can link its own variant instead.
#include "services/system_metrics.h"

namespace qv::services {

models::SystemMetrics GetSystemMetricsCore(MetricsCollector& collector) {
  return collector.Snapshot();
}

}  // namespace qv::services
