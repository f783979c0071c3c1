// The AI advice endpoints.
#include "api/advisors/advice_handlers.h"

#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "services/advisors.h"
#include "services/ai_client.h"
#include "services/gemini_key.h"
#include "services/system_metrics.h"

namespace qv::api {
namespace {

// KeyOrReply answers 500 and returns false when no Gemini key is configured (or the server has
// no database or cipher to look it up with).
bool KeyOrReply(http::Context& c, const Deps& deps) {
  if (deps.db == nullptr || deps.cipher == nullptr || deps.ai == nullptr) {
    InternalError(c, services::kGeminiKeyMissingSentence);
    return false;
  }
  auto key = services::GetDecryptedGeminiKey(*deps.db, *deps.cipher);
  if (!key) {
    InternalError(c, key.error());
    return false;
  }
  return true;
}

}  // namespace

http::HandlerFunc MakeHandleBandwidthAnalyze(const Deps& deps) {
  return [deps](http::Context& c) {
    if (!KeyOrReply(c, deps)) return;
    models::SystemMetrics snapshot;
    if (deps.metrics != nullptr) snapshot = services::GetSystemMetricsCore(*deps.metrics);
    auto advice = services::AnalyzeBandwidth(*deps.ai, snapshot);
    if (!advice) return InternalError(c, "Bandwidth analysis failed: " + advice.error());
    c.JSON(200, advice->ToJSON());
  };
}

http::HandlerFunc MakeHandlePredictions(const Deps& deps) {
  return [deps](http::Context& c) {
    if (!KeyOrReply(c, deps)) return;
    auto report = services::AnalyzeResourceTrends(*deps.ai, deps.db);
    if (!report) return InternalError(c, "Prediction analysis failed: " + report.error());
    c.JSON(200, report->ToJSON());
  };
}

}  // namespace qv::api
