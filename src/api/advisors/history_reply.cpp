// The metrics history answer that both programs share.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "api/advisors/history_handler.h"
#include "api/errors.h"
#include "base/text.h"
#include "services/metrics_recorder.h"

namespace qv::api {

// Turns the optional `days` text into a bounded period and answers the stored snapshots for a
// period as one JSON list.
int HistoryDays(const std::optional<std::string>& days) {
  if (!days) return kDefaultHistoryDays;
  auto n = base::ParseInt(*days);
  if (!n || *n <= 0) return kDefaultHistoryDays;
  // Bounded before the cast, so narrowing to int cannot overflow: "7" gives 7, "0" gives 90 and
  // "100000" gives 36500.
  return static_cast<int>(std::min<int64_t>(*n, kMaxHistoryDays));
}

void ReplyMetricsHistory(http::Context& c, db::Database* db, int days) {
  auto rows = services::GetMetricsHistory(db, days);
  if (!rows) return InternalError(c, "Failed to query metrics history: " + rows.error().message);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& row : *rows) list.push_back(row.ToJSON());
  c.JSON(200, list);
}

}  // namespace qv::api
