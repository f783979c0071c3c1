// Tests for HTTP dates: the IMF-fixdate writer, the three readable forms, and years a TimePoint
// cannot hold.
#include "http/http_date.h"

#include <gtest/gtest.h>

namespace qv::http {
namespace {

using namespace std::chrono;

// 2024-03-05 10:20:30.5 UTC: the fraction is not written.
const TimePoint kModTime = TimePoint(time_point_cast<system_clock::duration>(
    sys_days(2024y / March / 5) + 10h + 20min + 30s + 500ms));
const char* kModText = "Tue, 05 Mar 2024 10:20:30 GMT";

TEST(HttpDateTest, FormatAndParse) {
  EXPECT_EQ(FormatHTTPDate(kModTime), kModText);
  EXPECT_EQ(FormatHTTPDate(TimePoint(sys_days(1994y / November / 6) + 8h + 49min + 37s)),
            "Sun, 06 Nov 1994 08:49:37 GMT");
  const TimePoint want = TimePoint(sys_days(1994y / November / 6) + 8h + 49min + 37s);
  struct DateRow {
    const char* text;
    bool ok;
  };
  const DateRow rows[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true},  {"Sunday, 06-Nov-94 08:49:37 GMT", true},
      {"Sun Nov  6 08:49:37 1994", true},       {"sun, 06 nov 1994 08:49:37 GMT", true},
      {"Sun, 06 Nov 1994 08:49:37 UTC", false}, {"Sun, 31 Feb 1994 08:49:37 GMT", false},
      {"Sun, 06 Nov 1994 24:00:00 GMT", false}, {"Xyz, 06 Nov 1994 08:49:37 GMT", false},
      {"Sun, 6 Nov 1994 08:49:37 GMT", false},  {"", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto got = ParseHTTPDate(row.text);
    EXPECT_EQ(got.has_value(), row.ok);
    if (row.ok && got) {
      EXPECT_EQ(*got, want);
    }
  }
  // Years a nanosecond TimePoint cannot hold are held to its ends instead of overflowing.
  const auto early = ParseHTTPDate("Sat, 01 Jan 0000 00:00:00 GMT");
  const auto late = ParseHTTPDate("Fri, 31 Dec 9999 23:59:59 GMT");
  const auto asctime = ParseHTTPDate("Mon Jan  1 00:00:00 1600");
  ASSERT_TRUE(early && late && asctime);
  EXPECT_EQ(*early, ceil<seconds>(TimePoint::min()));
  EXPECT_EQ(*asctime, ceil<seconds>(TimePoint::min()));
  EXPECT_EQ(*late, floor<seconds>(TimePoint::max()));
  EXPECT_EQ(ParseHTTPDate("Fri, 11 Apr 2262 23:47:16 GMT"),
            TimePoint(sys_days(2262y / April / 11) + 23h + 47min + 16s));
}

}  // namespace
}  // namespace qv::http
