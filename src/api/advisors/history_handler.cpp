// HandleGetMetricsHistory of this program: the period comes from the `days` parameter.
#include "api/advisors/history_handler.h"

namespace qv::api {

http::HandlerFunc MakeHandleGetMetricsHistory(const Deps& deps) {
  return [db = deps.db](http::Context& c) {
    ReplyMetricsHistory(c, db, HistoryDays(c.Query("days")));
  };
}

}  // namespace qv::api
