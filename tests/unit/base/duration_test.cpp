// Tests for reading and writing duration text.
#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace qv::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Checks ParseDuration and FormatDuration with tables of text and values, then feeds the
// formatter's output back into the parser. Values are compared as nanosecond counts, so an error
// of a single nanosecond fails. The two limits of the 64-bit count appear in the parsing,
// formatting and round-trip tables, because overflow is decided there.
constexpr Duration kMax = Duration(INT64_MAX);
// Its magnitude is one greater than that of kMax, so it can't be negated within the same type.
// Parsing and formatting must both handle it.
constexpr Duration kMin = Duration(INT64_MIN);

// Accepted text is an optional sign followed by number and unit pairs in any order, which are
// summed: "10.5s4m" is 4 min plus 10.5 s. One sign covers the whole text, so "-2m3.4s" is minus
// 123.4 s. Digits may be missing on one side of the point, and a lone 0 needs no unit.
TEST(BaseDurationTest, ParseAccepts) {
  struct Row {
    const char* text;
    // Some rows pin precision. 9007199254740993 is 2^53 + 1, which a double can't hold, so whole
    // numbers must stay integers. 0.830103483285477580700h is 2988.3725398277... s, and the digits
    // past the nanosecond are dropped, not rounded up. 0.3333333333333333333h is about a
    // ten-millionth of a nanosecond short of 20 min, yet must give exactly 20 min.
    Duration want;
  } rows[] = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"+0", Duration(0)},
      {"0s", Duration(0)},
      {"0.0s", Duration(0)},
      {"5s", seconds(5)},
      {"1478s", seconds(1478)},
      {"-5s", seconds(-5)},
      {"+5s", seconds(5)},
      {"5.0s", seconds(5)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\xC2\xB5s", microseconds(12)},  // U+00B5
      {"12\xCE\xBCs", microseconds(12)},  // U+03BC
      {"850ms", milliseconds(850)},
      {"15m", minutes(15)},
      {"6h", hours(6)},
      {"1h30m", minutes(90)},
      {"1h2m3.5s", hours(1) + minutes(2) + milliseconds(3500)},
      {"-1.5h", minutes(-90)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"39h9m14.425s", hours(39) + minutes(9) + milliseconds(14425)},
      {"0.3333333333333333333h", minutes(20)},
      {"0.100000000000000000000h", minutes(6)},
      {"0.830103483285477580700h", minutes(49) + seconds(48) + nanoseconds(372539827)},
      {"9007199254740993ns", nanoseconds(9007199254740993)},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036854ms775us807ns", kMax},
      {"2562047h47m16.854775807s", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
      {"-2562047h47m16.854775808s", kMin},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto got = ParseDuration(row.text);
    // Stops before the dereference below when parsing failed, and prints the parser's own error.
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->count(), row.want.count());
  }
}

// Near misses of the accepted forms: "00" is refused although "0" passes, and "1h30" lacks its
// last unit. Spaces, capitals, exponents and a second sign are refused too. The overflow rows lie
// just past the limits: 2562048h is one hour above the largest whole-hour value, and
// "9223372036854ms775us808ns" exceeds kMax by one nanosecond only once its parts are summed.
TEST(BaseDurationTest, ParseRefuses) {
  const char* rows[] = {
      "",
      "3",
      "-",
      "+",
      "s",
      ".",
      "-.",
      ".s",
      "+.s",
      "1d",
      "1.5",
      "1h30",
      " 1s",
      "1s ",
      "1 s",
      "1S",
      "1sec",
      "--1s",
      "00",
      "1e3s",
      "\x85\x85",
      "\xFF\xFF",
      "hello \xFF\xFF world",
      "9223372036854775808ns",
      "9223372036854775.808us",
      "9223372036854ms775us808ns",
      "-9223372036854775809ns",
      "2562048h",
      "99999999999999999999999s",
  };
  for (const char* text : rows) {
    SCOPED_TRACE(text);
    auto got = ParseDuration(text);
    EXPECT_FALSE(got.has_value());
  }
}

// Three kinds of error are told apart: text that doesn't start as a number, a number without a
// unit, and an unknown unit, which is quoted separately. Control characters are escaped inside the
// quotes, so a newline appears as \n.
TEST(BaseDurationTest, ErrorTextsQuoteTheInput) {
  struct Row {
    const char* text;
    const char* want;
  } rows[] = {
      {"", "invalid duration \"\""},
      {"abc", "invalid duration \"abc\""},
      {"3", "missing unit in duration \"3\""},
      {"1d", "unknown unit \"d\" in duration \"1d\""},
      {"1\n", "unknown unit \"\\n\" in duration \"1\\n\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto got = ParseDuration(row.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), row.want);
  }
}

TEST(BaseDurationTest, Format) {
  struct Row {
    Duration d;
    const char* want;
  } rows[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\xC2\xB5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(850), "850ms"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(3300), "3.3s"},
      {minutes(4) + seconds(5), "4m5s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {minutes(90), "1h30m0s"},
      {hours(6), "6h0m0s"},
      {hours(72) + minutes(3) + milliseconds(500), "72h3m0.5s"},
      {seconds(30), "30s"},
      {minutes(-90), "-1h30m0s"},
      {nanoseconds(-1), "-1ns"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(FormatDuration(row.d), row.want);
  }
}

// The trip starts from a value, not from text, because text need not survive: "90m" would come
// back as "1h30m0s".
TEST(BaseDurationTest, RoundTrip) {
  const Duration rows[] = {Duration(0),
                           nanoseconds(1),
                           nanoseconds(999),
                           microseconds(1),
                           nanoseconds(1234567),
                           milliseconds(999),
                           seconds(1),
                           minutes(1) + nanoseconds(1),
                           hours(100000),
                           minutes(-3),
                           kMax,
                           kMin};
  for (Duration d : rows) {
    std::string text = FormatDuration(d);
    // The trace shows the formatted text, which tells whether a failing row was written or read
    // wrongly.
    SCOPED_TRACE(text);
    auto back = ParseDuration(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->count(), d.count());
  }
}

}  // namespace
}  // namespace qv::base
