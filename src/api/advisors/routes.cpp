// The advisor routes.
#include "api/advisors/routes.h"

#include "api/advisors/advice_handlers.h"
#include "api/advisors/bandwidth_apply.h"
#include "api/advisors/history_handler.h"

namespace qv::api {

// Builds the five advisor rows. The handlers are made here, and the Transmission address and time
// limit are read from the configuration at the same moment, so the apply route keeps those values
// for as long as its handler lives.
std::vector<RouteRow> AdvisorRoutes(const Deps& deps) {
  constexpr auto kAdmin = RouteGroup::kAdmin;
  // One handler and one description serve both prediction rows, so the GET and the POST cannot
  // drift apart.
  const http::HandlerFunc predictions = MakeHandlePredictions(deps);
  const RouteDoc predictions_doc = {"AI", "Resource trend predictions from 30 days of history"};
  // clang-format off
  return {
      {kAdmin, "POST", "/ai/bandwidth/analyze", MakeHandleBandwidthAnalyze(deps),
       {"AI", "Bandwidth limit advice for the torrent client from the live metrics"}},
      {kAdmin, "POST", "/ai/bandwidth/apply", MakeHandleBandwidthApply(TransmissionTargetFromConfig()),
       {"AI", "Apply upload and download limits to the torrent daemon"}},
      {kAdmin, "GET", "/ai/predictions", predictions, predictions_doc},
      {kAdmin, "POST", "/ai/predictions/analyze", predictions, predictions_doc},
      {kAdmin, "GET", "/ai/predictions/history", MakeHandleGetMetricsHistory(deps),
       {"AI", "Metrics history of the last days (?days=N, default 90), oldest first", "",
        "GenericArray"}},
  };
  // clang-format on
}

}  // namespace qv::api
