// Record forms of the process logger: text and JSON, attribute order, quoting,
// levels, and that concurrent records never interleave within a line.
#include "logging/logger.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "../test_support.h"

namespace qv::logging {
namespace {

using qv::testing::LogCapture;

// Records are checked at two levels: the format functions are called directly with a fixed time
// "T", so whole lines can be compared, while the default logger is run under a LogCapture and its
// captured lines are inspected. Both forms write time, level and message first, then the logger's
// own attributes, then those of the call. Each record ends in one newline, which is what lets a
// capture be split into records.
TEST(LoggingFormatTest, TextRecordsQuoteOnlyWhatNeedsIt) {
  struct Row {
    const char* name;
    std::string msg;
    Attrs attrs;
    std::string want;
  };
  std::vector<Row> rows = {
      {"plain", "started", {{"port", "8080"}}, "time=T level=INFO msg=started port=8080\n"},
      {"blank in msg", "database connected", {{"path", "/a b"}},
       "time=T level=INFO msg=\"database connected\" path=\"/a b\"\n"},
      {"numbers and flags", "x", {{"n", 3}, {"ok", true}, {"f", 1.5}},
       "time=T level=INFO msg=x n=3 ok=true f=1.5\n"},
      {"quote and equals", "x", {{"v", "a\"b"}, {"w", "k=v"}},
       "time=T level=INFO msg=x v=\"a\\\"b\" w=\"k=v\"\n"},
      {"empty value", "x", {{"v", ""}}, "time=T level=INFO msg=x v=\"\"\n"},
      {"list", "x", {{"origins", nlohmann::ordered_json::array({"a", "b"})}},
       "time=T level=INFO msg=x origins=\"[a b]\"\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The fourth argument holds the logger's own attributes and is empty here. A list is first
    // joined as [a b], and the blank inside then forces the quotes.
    EXPECT_EQ(FormatText("T", Level::kInfo, r.msg, {}, r.attrs), r.want);
  }
}

TEST(LoggingFormatTest, JsonRecordKeepsKeyOrderAndEscapes) {
  std::string line = FormatJSON("T", Level::kWarn, "a <b>", {{"domain", "control"}},
                                {{"component", "x"}, {"count", 2}});
  EXPECT_EQ(line,
            "{\"time\":\"T\",\"level\":\"WARN\",\"msg\":\"a \\u003cb\\u003e\",\"domain\":"
            "\"control\",\"component\":\"x\",\"count\":2}\n");
}

TEST(LoggingLevelTest, ReleaseDropsDebugTextKeepsIt) {
  {
    // Each block gives its capture a scope of its own, so the JSON one is destroyed before the
    // text one is made. In JSON form the debug record is dropped, leaving one line.
    LogCapture cap(/*json=*/true);
    Default().Debug("hidden");
    Default().Info("shown");
    const auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), 1u);
    auto rec = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(rec["msg"], "shown");
    EXPECT_EQ(rec["level"], "INFO");
  }
  {
    LogCapture cap(/*json=*/false);
    Default().Debug("visible");
    const auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("level=DEBUG msg=visible"), std::string::npos);
  }
}

TEST(LoggingDomainTest, ChildCarriesDomainAndComponentFirst) {
  LogCapture cap(/*json=*/false);
  ForDomain("control", "qv-heal").Warn("restart failed", {{"service", "nginx"}});
  const auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("msg=\"restart failed\" domain=control component=qv-heal "
                          "service=nginx\n"),
            std::string::npos)
      << lines[0];
}

TEST(LoggingConcurrencyTest, RecordsFromManyThreadsStayWhole) {
  LogCapture cap(/*json=*/true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value, since the loop changes t while earlier threads may
    // still be running.
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Default().Info("tick", {{"thread", t}, {"i", i}});
    });
  }
  // All writers must be joined before the lines are read, or the count of 8 * 200 = 1600 could
  // fall short.
  for (auto& th : threads) th.join();
  const auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& l : lines) {
    ASSERT_EQ(l.back(), '\n');
    // One newline, and that at the end, rules out two records run together in a line.
    ASSERT_EQ(std::count(l.begin(), l.end(), '\n'), 1);
    // Without exceptions a damaged line comes back as a discarded value, so the assertion can
    // print it.
    auto rec = nlohmann::json::parse(l, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(rec.is_discarded()) << l;
  }
}

}  // namespace
}  // namespace qv::logging
