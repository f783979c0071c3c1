// Number and label text of the Prometheus exposition: the shortest round-trip form with the
// "%g" switch to exponent notation, label escapes and the four-line metric block.
#include "api/metrics/prometheus_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace qv::api {
namespace {

TEST(ApiPrometheusTextTest, FormatSampleValueTable) {
  struct Row {
    double in;
    const char* want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Row rows[] = {
      {12.5, "12.5"},
      {17179869184.0, "1.7179869184e+10"},  // 16 GiB
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {100, "100"},
      {-2.5, "-2.5"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},  // exponent 6 switches
      {1234567, "1.234567e+06"},
      {123456789, "1.23456789e+08"},
      {0.0001, "0.0001"},  // exponent -4 stays decimal
      {0.00012345, "0.00012345"},
      {0.00001, "1e-05"},  // exponent -5 switches
      {1.5e-7, "1.5e-07"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "NaN"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(FormatSampleValue(r.in), r.want);
  }
}

TEST(ApiPrometheusTextTest, FormatSampleValueReadsBackExactly) {
  // Every finite value written must read back to the same double.
  const double values[] = {
      3.14159, 2.0 / 3, 1e-300, 6.02214076e23, 4294967296.5, 9007199254740993.0, 0.1, 123.456e-10};
  for (double v : values) {
    SCOPED_TRACE(v);
    std::string s = FormatSampleValue(v);
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
  }
}

TEST(ApiPrometheusTextTest, LabelEscapes) {
  EXPECT_EQ(EscapeLabelValue("gcc 12.2.0"), "gcc 12.2.0");
  EXPECT_EQ(EscapeLabelValue("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
}

TEST(ApiPrometheusTextTest, MetricBlockIsFourLines) {
  std::string out;
  WriteMetric(out, "quorvelane_x_total", "counter", "Things done.", 3);
  EXPECT_EQ(out,
            "# HELP quorvelane_x_total Things done.\n# TYPE quorvelane_x_total counter\n"
            "quorvelane_x_total 3\n\n");
}

}  // namespace
}  // namespace qv::api
