// The history prune of quorvelane-alt: rows are kept for 30 days.
#include "services/metrics_recorder.h"

namespace qv::services {

void MetricsRecorder::pruneOldMetrics() { pruneOlderThan(30, "30d"); }

}  // namespace qv::services
