// HandleGetMetricsHistory of quorvelane-alt: always the last 30 days; `days` is not read.
#include "api/advisors/history_handler.h"

namespace qv::api {

http::HandlerFunc MakeHandleGetMetricsHistory(const Deps& deps) {
  return [db = deps.db](http::Context& c) { ReplyMetricsHistory(c, db, 30); };
}

}  // namespace qv::api
