// Tests for RFC 3339 writing and parsing.
#include "base/rfc3339.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace qv::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2026-12-19T09:15:00Z and 2026-07-01T12:00:00Z.
const TimePoint kWinter = TimePoint(seconds(1797671700));
const TimePoint kSummer = TimePoint(seconds(1782907200));

// Sets TZ for one test and puts the old value back afterwards. POSIX zone
// rules are used so that the tests need no zone database.
class BaseRFC3339Test : public ::testing::Test {
 protected:
  // A null result means TZ was unset, and old_ then stays empty. The text is copied because a
  // later setenv may invalidate the pointer that getenv returned.
  void SetUp() override {
    const char* old = std::getenv("TZ");
    if (old) old_ = old;
  }
  // Unset and set-to-empty are different states for TZ, so the optional decides between restoring
  // a value and removing the variable. The final tzset makes the C library drop the zone used by
  // the test.
  void TearDown() override {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // Changing the variable alone may not reach the C library's cached zone, so tzset must follow
  // setenv. Both act on the whole process, which means tests that use this helper must not run in
  // parallel threads.
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// POSIX zone offsets have the opposite sign to RFC 3339: CET-1 is one hour east, so 09:15Z becomes
// 10:15+01:00, and in July the daylight rule makes 12:00Z 14:00+02:00. Fractions are cut, not
// rounded: 999999999 ns prints as .999. Half a second before the epoch must round down to 23:59:59
// with .500 left over; rounding towards zero would print 1970.
TEST_F(BaseRFC3339Test, FormatLocal) {
  struct Row {
    const char* tz;
    TimePoint t;
    const char* want;
    const char* want_millis;
  } rows[] = {
      {"UTC0", kWinter + milliseconds(42), "2026-12-19T09:15:00Z", "2026-12-19T09:15:00.042Z"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", kWinter, "2026-12-19T10:15:00+01:00",
       "2026-12-19T10:15:00.000+01:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", kSummer + nanoseconds(999'999'999),
       "2026-07-01T14:00:00+02:00", "2026-07-01T14:00:00.999+02:00"},
      {"<-0330>3:30", kWinter, "2026-12-19T05:45:00-03:30", "2026-12-19T05:45:00.000-03:30"},
      {"UTC0", TimePoint(milliseconds(-500)), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.500Z"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.tz) + " " + row.want);
    SetZone(row.tz);
    EXPECT_EQ(FormatRFC3339Local(row.t), row.want);
    EXPECT_EQ(FormatRFC3339Millis(row.t), row.want_millis);
  }
}

// A zone other than UTC is set first, so that an accidental local conversion would show up as
// 10:15. The 900 ms must vanish without rounding the second up.
TEST_F(BaseRFC3339Test, FormatUTCIgnoresLocalZone) {
  SetZone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(FormatRFC3339UTC(kWinter + milliseconds(900)), "2026-12-19T09:15:00Z");
  EXPECT_EQ(FormatRFC3339UTC(TimePoint()), "1970-01-01T00:00:00Z");
}

// The offset moves the clock reading as well as the suffix: 09:15Z at -19800 seconds prints 03:45
// with -05:30. Trailing zeros of the fraction are dropped, so 500 ms is .5 while 100 ns needs
// seven digits. The utc flag wins over a nonzero offset, and a zero offset prints Z even when the
// flag is false.
TEST_F(BaseRFC3339Test, FormatNano) {
  struct Row {
    ZonedTime z;
    const char* want;
  } rows[] = {
      {{kWinter, 0, true}, "2026-12-19T09:15:00Z"},
      {{kWinter + milliseconds(500), 7200, false}, "2026-12-19T11:15:00.5+02:00"},
      {{kWinter + nanoseconds(123456789), -19800, false}, "2026-12-19T03:45:00.123456789-05:30"},
      {{kWinter + nanoseconds(100), 0, true}, "2026-12-19T09:15:00.0000001Z"},
      {{kWinter, 0, false}, "2026-12-19T09:15:00Z"},
      {{kWinter, 3600, true}, "2026-12-19T09:15:00Z"},
      {{TimePoint(milliseconds(-500)), 0, true}, "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(FormatRFC3339Nano(row.z), row.want);
  }
}

// The offset is subtracted to reach the instant: 10:15+01:00 gives 09:15Z and keeps 3600 beside
// it. Only a Z sets utc; -00:00 has offset 0 but leaves it false. Digits after the ninth are
// dropped, so .1234567899 still gives 123456789 ns.
TEST_F(BaseRFC3339Test, ParseAccepts) {
  struct Row {
    const char* text;
    TimePoint want;
    int offset;
    bool utc;
  } rows[] = {
      {"2026-12-19T09:15:00Z", kWinter, 0, true},
      {"2026-12-19t09:15:00Z", kWinter, 0, true},
      {"2026-12-19T10:15:00+01:00", kWinter, 3600, false},
      {"2026-12-19T03:45:00-05:30", kWinter, -19800, false},
      {"2026-12-19T09:15:00-00:00", kWinter, 0, false},
      {"2026-12-19T09:15:00.5Z", kWinter + milliseconds(500), 0, true},
      {"2026-12-19T09:15:00.123456789Z", kWinter + nanoseconds(123456789), 0, true},
      {"2026-12-19T09:15:00.1234567899Z", kWinter + nanoseconds(123456789), 0, true},
      {"2026-12-19T11:15:00.042+02:00", kWinter + milliseconds(42), 7200, false},
      {"1970-01-01T00:00:00Z", TimePoint(), 0, true},
      {"1969-12-31T23:59:59.5Z", TimePoint(milliseconds(-500)), 0, true},
      {"2024-02-29T00:00:00Z", TimePoint(seconds(1709164800)), 0, true},
      {"2000-02-29T00:00:00Z", TimePoint(seconds(951782400)), 0, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto got = ParseRFC3339(row.text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->time, row.want);
    EXPECT_EQ(got->offset_seconds, row.offset);
    EXPECT_EQ(got->utc, row.utc);
  }
}

// The leap-year rows differ by rule: 2023 is not divisible by 4, while 1900 is divisible by 100
// but not by 400. The last two rows are well-formed dates, but a signed 64-bit count of
// nanoseconds from 1970 reaches only from about 1677 to 2262.
TEST_F(BaseRFC3339Test, ParseRefuses) {
  const char* rows[] = {
      "",
      "junk",
      "2026-12-19",
      "2026-12-19T09:15:00",
      "2026-12-19 09:15:00Z",
      "2026-12-19T09:15Z",
      "2026-12-19T09:15:00.Z",
      "2026-12-19T09:15:00+0100",
      "2026-12-19T09:15:00+01",
      "2026-12-19T09:15:00Z ",
      " 2026-12-19T09:15:00Z",
      "2026-12-19T09:15:00ZZ",
      "2026-12-19T09:15:00+01:00:00",
      "2026-13-01T00:00:00Z",
      "2026-00-10T00:00:00Z",
      "2026-12-32T00:00:00Z",
      "2026-12-00T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "1900-02-29T00:00:00Z",
      "2026-04-31T00:00:00Z",
      "2026-12-19T24:00:00Z",
      "2026-12-19T23:60:00Z",
      "2026-12-19T23:59:60Z",
      "2026-12-19T09:15:00+24:00",
      "2026-12-19T09:15:00+01:60",
      "+026-12-19T09:15:00Z",
      "2026-1a-19T09:15:00Z",
      "2026/12/19T09:15:00Z",
      "0001-01-01T00:00:00Z",
      "9999-12-31T23:59:59Z",
  };
  for (const char* text : rows) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseRFC3339(text).has_value());
  }
}

// Exact text comes back only for input already in the writer's own form. A zero offset written as
// -00:00 would return as Z, so such spellings have no place in these rows.
TEST_F(BaseRFC3339Test, NanoRoundTrip) {
  const char* rows[] = {"2026-12-19T09:15:00Z", "2026-12-19T11:15:00.5+02:00",
                        "2026-12-19T03:45:00.123456789-05:30", "1969-12-31T23:59:59.5Z"};
  for (const char* text : rows) {
    SCOPED_TRACE(text);
    auto got = ParseRFC3339(text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(FormatRFC3339Nano(*got), text);
  }
}

}  // namespace
}  // namespace qv::base
