// The history prune of this program: rows are kept for 90 days. Alone in its unit so that the
// other program can replace it.
#include "services/metrics_recorder.h"

namespace qv::services {

void MetricsRecorder::pruneOldMetrics() { pruneOlderThan(kMetricsRetentionDays, "90d"); }

}  // namespace qv::services
