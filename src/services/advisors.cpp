// The bandwidth advisor and the resource-trend predictor.
#include "services/advisors.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "base/json.h"
#include "logging/logger.h"
#include "services/ai_client.h"
#include "services/metrics_recorder.h"
#include "services/model_answer.h"

namespace qv::services {
namespace {

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Formats in two passes: the first measures the text, the second writes it into a string of
// exactly that size. A formatting error or an empty result gives "".
std::string Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // vsnprintf consumes the argument list it is given, so measuring uses a copy and leaves `args`
  // intact for the writing pass.
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The extra byte is for the terminating NUL, which lands on the string's own terminator. Passing
  // only size() would cut off the last character.
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, args);
  va_end(args);
  return out;
}

// Folds an absent map and an absent key into 0, so a caller that must tell "missing" from zero has
// to test the key first, as BandwidthMetricsBlock does.
double Figure(const std::optional<std::map<std::string, double>>& map, const char* key) {
  if (!map) return 0;
  auto it = map->find(key);
  return it == map->end() ? 0 : it->second;
}

// AnyValue writes a value the way a generic formatter does: texts as they are, other values as
// JSON, a missing one as "<nil>".
std::string AnyValue(const std::map<std::string, nlohmann::ordered_json>& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || it->second.is_null()) return "<nil>";
  // Strings bypass the JSON dump because it would put quotes around them: the text 5 MB/s stays 5
  // MB/s, while a number such as 12 is dumped as 12.
  if (it->second.is_string()) return it->second.get<std::string>();
  return base::DumpJSON(it->second);
}

// Keeps two cases apart in the output: a list that was never set becomes null, an empty one
// becomes [].
nlohmann::ordered_json ListOrNull(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  return *list;
}

// Parsed reads cleaned model text as JSON and checks that it is an object (or null).
std::expected<nlohmann::ordered_json, std::string> Parsed(std::string_view text) {
  std::string why;
  auto value = base::ParseJSON(text, &why);
  if (!value) return std::unexpected(why);
  if (auto ok = model_answer::Object(*value); !ok) return std::unexpected(ok.error());
  return *value;
}

// Ask sends `prompt` through the shared client with the stored model and returns the cleaned
// answer text.
std::expected<std::string, std::string> Ask(SharedAIClient& ai, const std::string& prompt) {
  // Each stage stops at its first failure and prefixes the message, so the caller can tell a
  // client error from a generation error.
  auto client = ai.GetAIClient();
  if (!client) return std::unexpected("Gemini client error: " + client.error().message);
  const GenerativeModel model = ai.GetAIModel(*client, "");
  auto answer = model.GenerateContent(prompt);
  if (!answer) return std::unexpected("generation error: " + answer.error().message);
  return CleanJSONResponse(ExtractTextFromResponse(&*answer));
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the key order of the
// output. The keys also match those that DecodeBandwidthAnswer reads.
nlohmann::ordered_json BandwidthRecommendation::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["recommended_upload_kbps"] = recommended_upload_kbps;
  j["recommended_download_kbps"] = recommended_download_kbps;
  j["reasoning"] = reasoning;
  j["confidence"] = confidence;
  j["swarm_health"] = swarm_health;
  j["suggestions"] = ListOrNull(suggestions);
  return j;
}

nlohmann::ordered_json PredictionReport::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["trend_summary"] = trend_summary;
  j["cpu_trend"] = cpu_trend;
  j["memory_trend"] = memory_trend;
  j["disk_io_trend"] = disk_io_trend;
  j["network_trend"] = network_trend;
  j["warnings"] = ListOrNull(warnings);
  j["recommendations"] = ListOrNull(recommendations);
  j["predicted_bottleneck"] = predicted_bottleneck;
  j["confidence_score"] = confidence_score;
  return j;
}

std::expected<BandwidthRecommendation, std::string> DecodeBandwidthAnswer(std::string_view text) {
  auto obj = Parsed(text);
  if (!obj) return std::unexpected(obj.error());
  BandwidthRecommendation r;
  // The braced list is built before the loop body runs, so every field is decoded, left to right,
  // even after one fails. The loop then returns the first error in list order, and the partly
  // filled `r` is dropped.
  for (auto step :
       {model_answer::Int(*obj, "recommended_upload_kbps", r.recommended_upload_kbps),
        model_answer::Int(*obj, "recommended_download_kbps", r.recommended_download_kbps),
        model_answer::Text(*obj, "reasoning", r.reasoning),
        model_answer::Double(*obj, "confidence", r.confidence),
        model_answer::Text(*obj, "swarm_health", r.swarm_health),
        model_answer::TextList(*obj, "suggestions", r.suggestions)}) {
    if (!step) return std::unexpected(step.error());
  }
  return r;
}

std::expected<PredictionReport, std::string> DecodePredictionAnswer(std::string_view text) {
  auto obj = Parsed(text);
  if (!obj) return std::unexpected(obj.error());
  PredictionReport r;
  // Works as in DecodeBandwidthAnswer: all fields are decoded first, then the earliest error in
  // this order is the one reported.
  for (auto step : {model_answer::Text(*obj, "trend_summary", r.trend_summary),
                    model_answer::Text(*obj, "cpu_trend", r.cpu_trend),
                    model_answer::Text(*obj, "memory_trend", r.memory_trend),
                    model_answer::Text(*obj, "disk_io_trend", r.disk_io_trend),
                    model_answer::Text(*obj, "network_trend", r.network_trend),
                    model_answer::TextList(*obj, "warnings", r.warnings),
                    model_answer::TextList(*obj, "recommendations", r.recommendations),
                    model_answer::Text(*obj, "predicted_bottleneck", r.predicted_bottleneck),
                    model_answer::Double(*obj, "confidence_score", r.confidence_score)}) {
    if (!step) return std::unexpected(step.error());
  }
  return r;
}

// Builds one line per available metric. A section whose key figure is missing is left out, so the
// model is not shown a made-up zero for it; only the CPU line is unconditional.
std::string BandwidthMetricsBlock(const models::SystemMetrics& m) {
  std::string block = Printf("CPU Usage: %.1f%%\n", m.CPUUsage);
  // Only "total" decides whether the line appears. With total 16 and no "used" entry it reads
  // "Memory: 0.00 / 16.00 GB".
  if (m.Memory && m.Memory->contains("total")) {
    block +=
        Printf("Memory: %.2f / %.2f GB\n", Figure(m.Memory, "used"), Figure(m.Memory, "total"));
  }
  if (m.DiskIO && m.DiskIO->contains("read_bytes_sec")) {
    block += Printf("Disk I/O: Read %.0f B/s, Write %.0f B/s\n", Figure(m.DiskIO, "read_bytes_sec"),
                    Figure(m.DiskIO, "write_bytes_sec"));
  }
  // These values may be text or numbers, hence AnyValue instead of Figure. Once "down" exists, a
  // missing "up" or "active_connections" prints as <nil>.
  if (m.Network && m.Network->contains("down")) {
    block += "Network: Down " + AnyValue(*m.Network, "down") + ", Up " +
             AnyValue(*m.Network, "up") +
             ", Active Connections: " + AnyValue(*m.Network, "active_connections") + "\n";
  }
  // The size check guards the three indexed reads below; a shorter list drops the whole line.
  if (m.LoadAverage && m.LoadAverage->size() >= 3) {
    const auto& l = *m.LoadAverage;
    block += Printf("Load Average: %.2f / %.2f / %.2f\n", l[0], l[1], l[2]);
  }
  return block;
}

// The keys in the sample JSON are the ones DecodeBandwidthAnswer looks up, so a key renamed here
// must be renamed there too. The swarm_health choices are only requested: the decoder reads that
// field as text and does not compare it with them.
std::string BandwidthPrompt(const models::SystemMetrics& m) {
  return "You are a seedbox bandwidth optimization expert. Analyze the following server metrics "
         "and recommend optimal torrent client bandwidth limits.\n\n"
         "Current System Metrics:\n" +
         BandwidthMetricsBlock(m) +
         "\nBased on these metrics, determine:\n"
         "1. Optimal upload speed limit (in KB/s)\n"
         "2. Optimal download speed limit (in KB/s)\n"
         "3. Overall swarm health\n"
         "4. Specific optimization suggestions\n\n"
         "Respond ONLY with valid JSON (no markdown, no explanation):\n"
         R"({"recommended_upload_kbps": 0, "recommended_download_kbps": 0, "reasoning": "...", )"
         R"("confidence": 0.0, "swarm_health": "healthy|congested|underutilized", )"
         R"("suggestions": ["..."]})";
}

// Reduces the rows to averages and peaks in one pass, then lists the last ten rows in the order
// given. The "newest" heading holds only if the caller passes rows oldest first.
std::string TrendSummary(const std::vector<db::MetricsSnapshot>& rows) {
  // Gives the used share in percent, for example 4 of 16 GB is 25. A row without a positive total
  // counts as 0 instead of dividing by zero, and it still takes part in the average.
  auto mem_pct = [](const db::MetricsSnapshot& r) {
    return r.MemTotalGB > 0 ? r.MemUsedGB / r.MemTotalGB * 100 : 0.0;
  };
  double cpu_sum = 0, mem_sum = 0, read_sum = 0, write_sum = 0, load_sum = 0;
  double cpu_peak = 0, mem_peak = 0, read_peak = 0, write_peak = 0, load_peak = 0;
  for (const auto& r : rows) {
    // The memory average is the mean of per-row percentages, not total used over total available,
    // so each snapshot weighs the same even if the memory size changed.
    const double mem = mem_pct(r);
    cpu_sum += r.CPUAvg;
    mem_sum += mem;
    read_sum += r.DiskReadBps;
    write_sum += r.DiskWriteBps;
    load_sum += r.LoadAvg1;
    cpu_peak = std::max(cpu_peak, r.CPUAvg);
    mem_peak = std::max(mem_peak, mem);
    read_peak = std::max(read_peak, r.DiskReadBps);
    write_peak = std::max(write_peak, r.DiskWriteBps);
    load_peak = std::max(load_peak, r.LoadAvg1);
  }
  // With no rows the divisor becomes 1, so the averages print as 0.0 instead of NaN from 0/0.
  const double n = rows.empty() ? 1 : static_cast<double>(rows.size());
  std::string s = Printf("Data points: %zu (spanning up to 30 days)\n\n", rows.size());
  s += Printf("CPU: avg=%.1f%%, peak=%.1f%%\n", cpu_sum / n, cpu_peak);
  s += Printf("Memory: avg=%.1f%%, peak=%.1f%%\n", mem_sum / n, mem_peak);
  s += Printf("Disk Read: avg=%.0f B/s, peak=%.0f B/s\n", read_sum / n, read_peak);
  s += Printf("Disk Write: avg=%.0f B/s, peak=%.0f B/s\n", write_sum / n, write_peak);
  s += Printf("Load Average: avg=%.2f, peak=%.2f\n", load_sum / n, load_peak);
  s += "\nRecent snapshots (newest):\n";
  // For 25 rows this starts at index 15 and prints 15 to 24. The comparison comes first because
  // size_t subtraction would wrap around for fewer than ten rows.
  const size_t first = rows.size() > 10 ? rows.size() - 10 : 0;
  for (size_t i = first; i < rows.size(); ++i) {
    const auto& r = rows[i];
    s += Printf("  [%s] CPU:%.1f%% Mem:%.1f%% Load:%.2f\n", r.Timestamp.c_str(), r.CPUAvg,
                mem_pct(r), r.LoadAvg1);
  }
  return s;
}

// The sample JSON must stay in step with the keys of DecodePredictionAnswer. The summary is
// inserted verbatim and already ends in a newline when it comes from TrendSummary.
std::string PredictionPrompt(const std::string& summary) {
  return "You are a server capacity planning expert. Analyze the following 30-day metrics "
         "summary of a seedbox server and predict resource bottlenecks.\n\n" +
         summary +
         "\nProvide your analysis as JSON only (no markdown, no explanation):\n"
         R"({"trend_summary": "...", "cpu_trend": "stable|increasing|decreasing|critical", )"
         R"("memory_trend": "...", "disk_io_trend": "...", "network_trend": "...", )"
         R"("warnings": ["..."], "recommendations": ["..."], )"
         R"("predicted_bottleneck": "none|cpu|memory|disk|network", "confidence_score": 0.0})"
         "\n\nBe specific about cgroup limits, upgrade recommendations and timeframes.";
}

// Fills the same fields as a decoded answer, so callers handle both alike; the "unknown" trends
// and zero confidence mark it as not being a forecast.
PredictionReport InsufficientDataReport() {
  PredictionReport r;
  r.trend_summary =
      "Insufficient data. Metrics recording has just started. Check back after 24-48 hours.";
  r.cpu_trend = r.memory_trend = r.disk_io_trend = r.network_trend = "unknown";
  r.warnings = std::vector<std::string>{"Not enough historical data for trend analysis"};
  r.recommendations =
      std::vector<std::string>{"Allow the metrics recorder to collect at least 24 hours of data"};
  r.predicted_bottleneck = "none";
  r.confidence_score = 0;
  return r;
}

// Chains prompt, request and decoding. Errors from Ask pass through unchanged, while decoding
// errors get their own prefix, so the message shows which stage failed.
std::expected<BandwidthRecommendation, std::string> AnalyzeBandwidth(
    SharedAIClient& ai, const models::SystemMetrics& snapshot) {
  auto text = Ask(ai, BandwidthPrompt(snapshot));
  if (!text) return std::unexpected(text.error());
  auto decoded = DecodeBandwidthAnswer(*text);
  if (!decoded) return std::unexpected("failed to parse AI response: " + decoded.error());
  return decoded;
}

std::expected<PredictionReport, std::string> AnalyzeResourceTrends(SharedAIClient& ai,
                                                                   db::Database* db) {
  auto rows = GetMetricsHistory(db, 30);
  if (!rows) return std::unexpected("failed to query metrics history: " + rows.error().message);
  // Returns before Ask, so an empty history costs no model request and counts as a success, unlike
  // a failed query. A single row is already enough to go on to the model.
  if (rows->empty()) return InsufficientDataReport();
  auto text = Ask(ai, PredictionPrompt(TrendSummary(*rows)));
  if (!text) return std::unexpected(text.error());
  auto decoded = DecodePredictionAnswer(*text);
  if (!decoded) {
    // The returned error holds only the decoder's reason, so the cleaned answer text is logged
    // here before it is lost.
    logging::Default().Info("Resource predictor: raw AI response", {{"response", *text}});
    return std::unexpected("failed to parse AI response: " + decoded.error());
  }
  return decoded;
}

}  // namespace qv::services
