// The two AI advisors: bandwidth limits for the host's torrent client from the live snapshot,
// and a capacity forecast from up to 30 days of metrics history. Each builds one text prompt,
// sends it through the shared AI client and reads the answer strictly into its record.
//
//   auto advice = services::AnalyzeBandwidth(ai, services::GetSystemMetricsCore(collector));
//   if (!advice) reply 500 with "Bandwidth analysis failed: " + advice.error();
//
// No state of their own; any thread may call them (the shared client serialises itself).
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/metrics_history.h"
#include "models/system_metrics.h"

namespace qv::services {

class SharedAIClient;

struct BandwidthRecommendation {
  int64_t recommended_upload_kbps = 0;
  int64_t recommended_download_kbps = 0;
  std::string reasoning;
  double confidence = 0;
  std::string swarm_health;
  std::optional<std::vector<std::string>> suggestions;  // nullopt: none given (null)

  // Keys in declaration order.
  nlohmann::ordered_json ToJSON() const;
};

struct PredictionReport {
  std::string trend_summary, cpu_trend, memory_trend, disk_io_trend, network_trend;
  std::optional<std::vector<std::string>> warnings, recommendations;  // nullopt: null
  std::string predicted_bottleneck;
  double confidence_score = 0;

  // Keys in declaration order.
  nlohmann::ordered_json ToJSON() const;
};

// DecodeBandwidthAnswer and DecodePredictionAnswer read cleaned model text strictly into the
// record (see services/model_answer.h); the error is the decoder's message.
std::expected<BandwidthRecommendation, std::string> DecodeBandwidthAnswer(std::string_view text);
std::expected<PredictionReport, std::string> DecodePredictionAnswer(std::string_view text);

// BandwidthMetricsBlock is the metrics part of the bandwidth prompt: the CPU line always, the
// memory, disk, network and load lines when the snapshot has their figures; each line ends
// with "\n".
std::string BandwidthMetricsBlock(const models::SystemMetrics& m);
// BandwidthPrompt is the whole bandwidth prompt around BandwidthMetricsBlock(m).
std::string BandwidthPrompt(const models::SystemMetrics& m);

// TrendSummary is the history summary of `rows` (oldest first, at least one): counts,
// averages and peaks, and the last ten rows oldest first.
std::string TrendSummary(const std::vector<db::MetricsSnapshot>& rows);
// PredictionPrompt is the whole forecast prompt around `summary`.
std::string PredictionPrompt(const std::string& summary);

// InsufficientDataReport is the fixed report of an empty history.
PredictionReport InsufficientDataReport();

// AnalyzeBandwidth asks the model about `snapshot`. Errors: "Gemini client error: <e>",
// "generation error: <e>", "failed to parse AI response: <e>".
std::expected<BandwidthRecommendation, std::string> AnalyzeBandwidth(
    SharedAIClient& ai, const models::SystemMetrics& snapshot);

// AnalyzeResourceTrends reads 30 days of history from `db` ("failed to query metrics history:
// <e>"); an empty history gives InsufficientDataReport without asking the model. Otherwise the
// errors of AnalyzeBandwidth; a decoding failure first logs INFO "Resource predictor: raw AI
// response" with `response` (the cleaned text).
std::expected<PredictionReport, std::string> AnalyzeResourceTrends(SharedAIClient& ai,
                                                                   db::Database* db);

}  // namespace qv::services
