// The AI advisors: the prompt lines from a fixed snapshot and a fixed history, the strict
// reading of model answers, and the exchange through a local Gemini fake (the prompt sent, a
// fenced answer, a refused one, no key, and an empty history that asks nothing).
#include "services/advisors.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../db/db_test_util.h"
#include "../fake_gemini.h"
#include "../scoped_env.h"
#include "../test_support.h"
#include "crypto/secrets.h"
#include "services/ai_client.h"

namespace qv::services {
namespace {

using qv::testing::FakeGemini;

// The values make the rounding visible: 12.345 prints as 12.3, 4.256 as 4.26 and 1024.4 as 1024.
// Two are exact ties that go to the even digit: 99.5 becomes 100 and 0.125 becomes 0.12.
models::SystemMetrics FixedSnapshot() {
  models::SystemMetrics m;
  m.CPUUsage = 12.345;
  m.Memory = std::map<std::string, double>{{"total", 15.5}, {"used", 4.256}};
  m.DiskIO = std::map<std::string, double>{{"read_bytes_sec", 1024.4}, {"write_bytes_sec", 99.5}};
  // The values are JSON because the map mixes ready-made strings with a number.
  m.Network = std::map<std::string, nlohmann::ordered_json>{
      {"down", "1.2 MB/s"}, {"up", "300 KB/s"}, {"active_connections", 42}};
  m.LoadAverage = std::vector<double>{0.5, 0.25, 0.125};
  return m;
}

// The three snapshots show what missing data does. An absent block drops its line, while the CPU
// line is printed for all three.
TEST(AdvisorsTest, BandwidthMetricsBlockTable) {
  models::SystemMetrics bare;
  bare.CPUUsage = 3;
  models::SystemMetrics partial = bare;
  partial.Memory = std::map<std::string, double>{{"used", 1}};             // no total: no line
  partial.DiskIO = std::map<std::string, double>{{"write_bytes_sec", 5}};  // no read: no line
  // Unlike memory and disk, a network map with missing keys keeps its line and prints <nil> for
  // "up" and "active_connections".
  partial.Network = std::map<std::string, nlohmann::ordered_json>{{"down", "1 B/s"}};
  partial.LoadAverage = std::vector<double>{1, 2};  // fewer than three: no line
  const std::vector<std::pair<models::SystemMetrics, std::string>> cases = {
      {FixedSnapshot(),
       "CPU Usage: 12.3%\n"
       "Memory: 4.26 / 15.50 GB\n"
       "Disk I/O: Read 1024 B/s, Write 100 B/s\n"
       "Network: Down 1.2 MB/s, Up 300 KB/s, Active Connections: 42\n"
       "Load Average: 0.50 / 0.25 / 0.12\n"},
      {bare, "CPU Usage: 3.0%\n"},
      {partial, "CPU Usage: 3.0%\nNetwork: Down 1 B/s, Up <nil>, Active Connections: <nil>\n"},
  };
  for (const auto& [m, want] : cases) EXPECT_EQ(BandwidthMetricsBlock(m), want);
}

// The disk rates are derived from the CPU value, 100 times for reads and 10 times for writes. An
// average CPU of 20 therefore has to give 2000 and 200 B/s in the summary.
db::MetricsSnapshot Row(const char* ts, double cpu, double used, double total, double load) {
  db::MetricsSnapshot r;
  r.Timestamp = ts;
  r.CPUAvg = cpu;
  r.MemUsedGB = used;
  r.MemTotalGB = total;
  r.DiskReadBps = cpu * 100;
  r.DiskWriteBps = cpu * 10;
  r.LoadAvg1 = load;
  return r;
}

// Memory is averaged over per-row percentages: 2/8 is 25, 6/8 is 75, and the row with total 0
// counts as 0, so (25 + 75 + 0) / 3 gives 33.3. That row stays in the divisor and must not cause a
// division by zero. The rows are listed in the order given, so the caller has to pass them oldest
// first.
TEST(AdvisorsTest, TrendSummaryOfThreeRowsListsThemOldestFirst) {
  const std::vector<db::MetricsSnapshot> rows = {
      Row("2026-12-17T10:00:00Z", 10, 2, 8, 0.5), Row("2026-12-18T10:00:00Z", 30, 6, 8, 1.5),
      Row("2026-12-19T10:00:00Z", 20, 1, 0, 1.0),  // no total: memory 0 %
  };
  EXPECT_EQ(TrendSummary(rows),
            "Data points: 3 (spanning up to 30 days)\n\n"
            "CPU: avg=20.0%, peak=30.0%\n"
            "Memory: avg=33.3%, peak=75.0%\n"
            "Disk Read: avg=2000 B/s, peak=3000 B/s\n"
            "Disk Write: avg=200 B/s, peak=300 B/s\n"
            "Load Average: avg=1.00, peak=1.50\n"
            "\nRecent snapshots (newest):\n"
            "  [2026-12-17T10:00:00Z] CPU:10.0% Mem:25.0% Load:0.50\n"
            "  [2026-12-18T10:00:00Z] CPU:30.0% Mem:75.0% Load:1.50\n"
            "  [2026-12-19T10:00:00Z] CPU:20.0% Mem:0.0% Load:1.00\n");
}

TEST(AdvisorsTest, TrendSummaryKeepsTheLastTenRows) {
  std::vector<db::MetricsSnapshot> rows;
  // Rows 0 and 1 are marked "old" and rows 2 to 11 "new", so the last ten are exactly the new ones
  // and the first row listed has CPU 2.0.
  for (int i = 0; i < 12; ++i) rows.push_back(Row(i < 2 ? "old" : "new", i, 0, 0, 0));
  const std::string s = TrendSummary(rows);
  EXPECT_EQ(s.find("[old]"), std::string::npos);
  EXPECT_NE(s.find("  [new] CPU:2.0%"), std::string::npos);
  // The cut applies to the listing alone; the count still covers all 12 rows.
  EXPECT_NE(s.find("Data points: 12 "), std::string::npos);
}

// The table fixes the decoding rules. Unknown fields are dropped, an absent or null field takes
// its zero value, and a null inside the list becomes an empty string. A value of the wrong type
// fails the whole answer instead of being converted.
TEST(AdvisorsTest, DecodeBandwidthAnswerTable) {
  struct Case {
    const char* text;
    const char* want;   // the record's JSON, or nullptr for a failure
    const char* error;  // a part of the error text
  };
  // Integers are judged by how they are written as well as by value: 1e3 is refused although it
  // equals 1000. 18446744073709551615 is 2^64 - 1, which does not fit a signed 64-bit integer, so
  // it must fail and not wrap to -1.
  const std::vector<Case> cases = {
      {R"({"recommended_upload_kbps": 1500, "recommended_download_kbps": 8000, "reasoning": "r",
          "confidence": 1, "swarm_health": "healthy", "suggestions": ["a", null], "extra": 1})",
       R"({"recommended_upload_kbps":1500,"recommended_download_kbps":8000,"reasoning":"r",)"
       R"("confidence":1.0,"swarm_health":"healthy","suggestions":["a",""]})",
       nullptr},
      {"{}",
       R"({"recommended_upload_kbps":0,"recommended_download_kbps":0,"reasoning":"",)"
       R"("confidence":0.0,"swarm_health":"","suggestions":null})",
       nullptr},
      {R"({"recommended_upload_kbps": null, "reasoning": null})",
       R"({"recommended_upload_kbps":0,"recommended_download_kbps":0,"reasoning":"",)"
       R"("confidence":0.0,"swarm_health":"","suggestions":null})",
       nullptr},
      {R"({"recommended_upload_kbps": 1500.5})", nullptr,
       R"(number 1500.5 into field "recommended_upload_kbps")"},
      {R"({"recommended_download_kbps": 1e3})", nullptr, "recommended_download_kbps"},
      {R"({"recommended_upload_kbps": 18446744073709551615})", nullptr, "of type integer"},
      {R"({"confidence": "high"})", nullptr, R"(string into field "confidence")"},
      {R"({"reasoning": 3})", nullptr, R"(number 3 into field "reasoning" of type text)"},
      {R"({"suggestions": "one"})", nullptr, "suggestions"},
      {R"({"suggestions": [1]})", nullptr, "suggestions"},
      {"[1, 2]", nullptr, "cannot unmarshal array into an object"},
      {"not json", nullptr, ""},
      {"", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = DecodeBandwidthAnswer(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error();
      // Comparing the dumped text also fixes the field order and the number form, such as the
      // integer 1 coming back as 1.0 for confidence.
      EXPECT_EQ(got->ToJSON().dump(), c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      // An empty expected text is found at position 0 of any string, so the "not json" and empty
      // rows check only that decoding fails.
      EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
    }
  }
}

// An empty list and an absent one stay apart: "warnings" was sent as [] and comes back as [],
// while "recommendations" was not sent and comes back as null.
TEST(AdvisorsTest, DecodePredictionAnswerIsStrictToo) {
  auto ok = DecodePredictionAnswer(
      R"({"trend_summary": "s", "cpu_trend": "stable", "warnings": [], "confidence_score": 0.7})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->ToJSON().dump(),
            R"({"trend_summary":"s","cpu_trend":"stable","memory_trend":"","disk_io_trend":"",)"
            R"("network_trend":"","warnings":[],"recommendations":null,"predicted_bottleneck":"",)"
            R"("confidence_score":0.7})");
  // A number in quotes is not converted, and an object is not taken for a list.
  EXPECT_FALSE(DecodePredictionAnswer(R"({"confidence_score": "0.7"})").has_value());
  EXPECT_FALSE(DecodePredictionAnswer(R"({"warnings": {"a": 1}})").has_value());
}

// Each test gets its own migrated database, a local fake in place of the API, and a cleared
// GEMINI_API_KEY. The key can then only come from the settings row, and a key in the developer's
// environment cannot change a result.
class AdvisorsExchangeTest : public ::testing::Test {
 protected:
  // The key is stored sealed, so "k-1" reaches the fake only if the client opens it with the same
  // cipher. EXPECT is used because the ASSERT macros contain a return statement that a constructor
  // does not allow.
  AdvisorsExchangeTest() {
    EXPECT_TRUE(db().Exec("UPDATE settings SET gemini_api_key = ?, ai_model = ? WHERE id = 1",
                          {db::Value(*cipher_.Encrypt("k-1")), db::Value("gemini-test")})
                    .has_value());
  }
  db::Database& db() { return fixture_.db(); }
  GeminiOptions Options() {
    GeminiOptions o;
    o.base_url = gemini_.URL();
    return o;
  }
  // The CPU averages are 10, 20, 30 and so on, and memory is 1 of 4 GB in every row. Three rows
  // therefore give a CPU average of 20, a peak of 30 and memory at 25 %. A failed ASSERT here
  // leaves only this helper, not the calling test.
  void AddHistoryRows(int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(db().Exec("INSERT INTO metrics_history (cpu_avg, mem_used_gb, mem_total_gb, "
                            "disk_read_bps, disk_write_bps, net_rx_bytes, net_tx_bytes, "
                            "load_avg_1, active_conns) VALUES (?, 1, 4, 0, 0, 0, 0, 0.5, 0)",
                            {db::Value(10.0 * (i + 1))})
                      .has_value());
    }
  }
  // PromptOf is the one text part of request `i`.
  std::string PromptOf(size_t i) {
    return gemini_.Received().at(i).Json()["contents"][0]["parts"][0]["text"];
  }

  // Members are built in this order and destroyed in reverse, so the log capture outlives the
  // database and the fake.
  qv::testing::LogCapture logs_;
  db::testing::MigratedDB fixture_;
  crypto::SecretCipher cipher_{std::string(32, 'm')};
  qv::testing::ScopedEnv env_key_{"GEMINI_API_KEY", std::nullopt};
  FakeGemini gemini_;
};

// This follows one full exchange: the settings supply model and key, the snapshot becomes the
// prompt, and the answer is taken out of its code fence before it is decoded.
TEST_F(AdvisorsExchangeTest, BandwidthAdviceSendsThePromptAndReadsAFencedAnswer) {
  gemini_.SetReplies({FakeGemini::FencedJSON(
      R"({"recommended_upload_kbps": 900, "recommended_download_kbps": 5000, "reasoning": "ok",
          "confidence": 0.8, "swarm_health": "healthy", "suggestions": ["x"]})")});
  SharedAIClient ai(db(), cipher_, Options());
  auto got = AnalyzeBandwidth(ai, FixedSnapshot());
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->recommended_upload_kbps, 900);
  EXPECT_EQ(got->suggestions, std::vector<std::string>{"x"});
  ASSERT_EQ(gemini_.Received().size(), 1u);
  // The model name in the path is the one that the fixture stored in ai_model.
  EXPECT_NE(gemini_.Received()[0].path.find("/models/gemini-test:generateContent"),
            std::string::npos);
  EXPECT_EQ(gemini_.Received()[0].api_key, "k-1");
  const std::string prompt = PromptOf(0);
  // This equality shows that the prompt is sent unchanged. It would also hold for a prompt with
  // the wrong content, so the checks below look for the metrics block, the role and the expected
  // answer format.
  EXPECT_EQ(prompt, BandwidthPrompt(FixedSnapshot()));
  EXPECT_NE(prompt.find("Current System Metrics:\n" + BandwidthMetricsBlock(FixedSnapshot())),
            std::string::npos);
  EXPECT_NE(prompt.find("seedbox bandwidth optimization expert"), std::string::npos);
  EXPECT_NE(prompt.find(R"("swarm_health": "healthy|congested|underutilized")"), std::string::npos);
}

// The prefix tells at which stage the call failed: decoding the answer, generating it, or getting
// a client at all.
TEST_F(AdvisorsExchangeTest, FailuresCarryTheirPrefixes) {
  struct Case {
    const char* name;
    FakeGemini::Reply reply;
    bool key;
    std::string prefix;
  };
  // The row without a key has to stay last, because it empties the stored key and nothing restores
  // it for a later row.
  const std::vector<Case> cases = {
      {"a fractional integer", FakeGemini::Text(R"({"recommended_upload_kbps": 1500.5})"), true,
       "failed to parse AI response: cannot unmarshal number 1500.5"},
      {"an API error", FakeGemini::Status(500, "boom"), true, "generation error: "},
      {"no key", FakeGemini::Text("{}"), false,
       "Gemini client error: Gemini API key not configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.key) {
      ASSERT_TRUE(db().Exec("UPDATE settings SET gemini_api_key = ''").has_value());
    }
    gemini_.SetReplies({c.reply});
    // A new client for each row keeps one row from using what an earlier one had set up.
    SharedAIClient ai(db(), cipher_, Options());
    auto got = AnalyzeBandwidth(ai, FixedSnapshot());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().substr(0, c.prefix.size()), c.prefix) << got.error();
  }
}

// With the key emptied, any attempt to reach the model would end in the missing-key error. A
// successful result therefore shows that the empty history is noticed before a client is asked
// for.
TEST_F(AdvisorsExchangeTest, EmptyHistoryGivesTheFixedReportWithoutAskingEvenWithoutAKey) {
  ASSERT_TRUE(db().Exec("UPDATE settings SET gemini_api_key = ''").has_value());
  SharedAIClient ai(db(), cipher_, Options());
  auto got = AnalyzeResourceTrends(ai, &db());
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->ToJSON(), InsufficientDataReport().ToJSON());
  EXPECT_EQ(got->ToJSON()["trend_summary"],
            "Insufficient data. Metrics recording has just started. Check back after 24-48 "
            "hours.");
  EXPECT_EQ(got->ToJSON()["warnings"],
            nlohmann::ordered_json::array({"Not enough historical data for trend analysis"}));
  // A second proof that nothing was sent, independent of the result.
  EXPECT_TRUE(gemini_.Received().empty());
}

TEST_F(AdvisorsExchangeTest, TrendsPromptCarriesTheSummaryAndABadAnswerIsLogged) {
  AddHistoryRows(3);
  // Two calls are made and the replies are used in order: the first is valid but holds one field,
  // the second has a string where a number belongs.
  gemini_.SetReplies({FakeGemini::FencedJSON(R"({"cpu_trend": "stable"})"),
                      FakeGemini::Text(R"({"confidence_score": "high"})")});
  SharedAIClient ai(db(), cipher_, Options());
  auto good = AnalyzeResourceTrends(ai, &db());
  ASSERT_TRUE(good.has_value()) << good.error();
  EXPECT_EQ(good->cpu_trend, "stable");
  const std::string prompt = PromptOf(0);
  // From the three added rows: CPU (10 + 20 + 30) / 3 is 20 with a peak of 30, and memory is 1/4,
  // or 25 %, throughout. The text must appear in the prompt exactly as the summary builds it.
  EXPECT_NE(prompt.find("Data points: 3 (spanning up to 30 days)\n\nCPU: avg=20.0%, peak=30.0%\n"
                        "Memory: avg=25.0%, peak=25.0%\n"),
            std::string::npos)
      << prompt;
  EXPECT_NE(prompt.find("server capacity planning expert"), std::string::npos);
  EXPECT_NE(prompt.find("cgroup limits"), std::string::npos);

  auto bad = AnalyzeResourceTrends(ai, &db());
  ASSERT_FALSE(bad.has_value());
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(bad.error().rfind("failed to parse AI response: ", 0), 0u);
  // The error does not have to carry the whole answer, so the raw text goes to the log, where a
  // failed decoding can be looked into.
  EXPECT_NE(logs_.Text().find("Resource predictor: raw AI response"), std::string::npos);
}

// The history database is passed as a null pointer while the client has a working one. The result
// must be an error with the history prefix, not the fixed report that an empty history gives.
TEST(AdvisorsHistoryTest, ClosedDatabaseIsAHistoryError) {
  qv::testing::LogCapture logs;
  db::testing::MigratedDB fixture;
  crypto::SecretCipher cipher{std::string(32, 'm')};
  SharedAIClient ai(fixture.db(), cipher);
  auto got = AnalyzeResourceTrends(ai, nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().rfind("failed to query metrics history: ", 0), 0u) << got.error();
}

}  // namespace
}  // namespace qv::services
