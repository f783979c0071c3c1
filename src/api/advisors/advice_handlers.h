// The AI advice endpoints: bandwidth advice (POST /admin/ai/bandwidth/analyze) and resource
// predictions (GET /admin/ai/predictions and POST /admin/ai/predictions/analyze, the same
// handler). Each first requires a Gemini key (the settings row's or GEMINI_API_KEY): without one
// it answers 500 INTERNAL_ERROR "Gemini API key not configured. Set it in Settings → Veskari
// Engine.", even where the advisor would not ask the model. The key itself is not passed on:
// the advisors ask through the shared AI client.
#pragma once

#include "api/deps.h"
#include "http/context.h"

namespace qv::api {

// MakeHandleBandwidthAnalyze: 200 with the BandwidthRecommendation for the live snapshot of
// `deps.metrics`, or 500 "Bandwidth analysis failed: " and the advisor's error.
http::HandlerFunc MakeHandleBandwidthAnalyze(const Deps& deps);

// MakeHandlePredictions: 200 with the PredictionReport over `deps.db`'s history, or 500
// "Prediction analysis failed: " and the advisor's error.
http::HandlerFunc MakeHandlePredictions(const Deps& deps);

}  // namespace qv::api
