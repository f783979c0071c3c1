// Tests of the uptime texts: the duration forms, the timestamp forms systemd writes, zone
// abbreviations of the local zone and of others, and texts that are no time at all.
#include "services/service_uptime.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>

namespace qv::services {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// Checks the uptime code with tables of inputs and expected texts, from formatting a bare duration
// up to parsing a timestamp and measuring it against a given current time. The current time is
// passed in as an instant built by UTC, so no result hangs on the wall clock. The meaning of a
// zone abbreviation does hang on the process's local zone, so a test that reads timestamps first
// creates a ScopedTZ and keeps it until it ends. The zone is process-wide state, which is why the
// destructor puts the former value back.
system_clock::time_point UTC(int y, int mo, int d, int h, int mi, int s) {
  struct tm t {};
  // The year is stored from 1900 and the month from 0, so UTC(2024, 1, 17, ...) stores 124 and 0.
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  // timegm reads the fields as UTC whatever TZ says; mktime would shift the instant by the zone a
  // ScopedTZ has set.
  return system_clock::from_time_t(timegm(&t));
}

// ScopedTZ sets the process's local zone for one test.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    const char* old = getenv("TZ");
    // The text has to be copied before setenv runs, since changing the environment may invalidate
    // the pointer getenv gave.
    if (old != nullptr) old_ = old;
    // Kept apart from old_ because an unset TZ and an empty one are different settings, and both
    // leave old_ empty.
    had_ = old != nullptr;
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; a changed variable alone need not reach its zone data.
    tzset();
  }
  ~ScopedTZ() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(ServicesControlUptimeTest, FormatDurationForms) {
  struct Row {
    const char* name;
    std::chrono::nanoseconds d;
    const char* want;
  } rows[] = {
      {"50 hours", 50h, "2d 2h"},
      {"90 minutes", 90min, "1h 30m"},
      {"59 minutes", 59min, "59m"},
      {"zero", 0s, "0m"},
      {"under a minute", 59s, "0m"},
      {"one hour", 1h, "1h 0m"},
      {"just under an hour", 59min + 59s + 999ms, "59m"},
      {"just under a day", 23h + 59min + 59s, "23h 59m"},
      {"one day", 24h, "1d 0h"},
      {"a day and a half hour", 25h + 30min, "1d 1h"},
      {"future by five minutes", -5min, "-5m"},
      {"future by 90 minutes", -90min, "-30m"},
      {"future by two hours", -2h, "0m"},
      {"longest duration", std::chrono::nanoseconds::max(), "106751d 23h"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Negative durations show only the minute remainder: -90min is -1 h and -30 min, giving
    // "-30m", and -2h leaves "0m". The longest duration is about 9223372036 s, which is 106751
    // whole days and a rest of 23 h.
    EXPECT_EQ(FormatDuration(row.d), row.want);
  }
}

TEST(ServicesControlUptimeTest, TimestampFormsInAUTCHost) {
  ScopedTZ tz("UTC0");
  // From 10:30 on the 15th to this noon is 2 days 1 h 30 min, shown as "2d 1h". The leap day row
  // lies exactly 43 days ahead, so its minute remainder is 0.
  const auto now = UTC(2024, 1, 17, 12, 0, 0);
  struct Row {
    const char* text;
    const char* want;
  } rows[] = {
      {"Mon 2024-01-15 10:30:00 UTC", "2d 1h"},
      {"2024-01-17 11:15:00 UTC", "45m"},
      {"  Mon 2024-01-15 10:30:00 UTC \n", "2d 1h"},
      {"tue 2024-01-15 10:30:00 UTC", "2d 1h"},  // the weekday is not checked
      {"Mon  2024-01-15   10:30:00  UTC", "2d 1h"},
      {"2024-01-17 9:05:00 UTC", "2h 55m"},
      {"Wed 2024-01-17 11:15:00.123456 UTC", "44m"},
      {"2024-01-17 12:05:00 UTC", "-5m"},
      // Abbreviations the local zone does not use count as offset 0.
      {"Mon 2024-01-15 10:30:00 PST", "2d 1h"},
      {"2024-01-17 10:15:00 CEST", "1h 45m"},
      {"2024-01-17 11:00:00 GMT+2", "1h 0m"},
      {"2024-01-17 11:00:00 GMT", "1h 0m"},
      {"2024-02-29 12:00:00 UTC", "0m"},  // a leap day, weeks ahead
      // Texts that fit no form come back as they are.
      {"n/a", "n/a"},
      {"", ""},
      {"2024-01-17 11:15:00", "2024-01-17 11:15:00"},
      {"2024-01-17T11:15:00Z", "2024-01-17T11:15:00Z"},
      {"2023-02-29 10:00:00 UTC", "2023-02-29 10:00:00 UTC"},
      {"2024-04-31 10:00:00 UTC", "2024-04-31 10:00:00 UTC"},
      {"2024-13-01 10:00:00 UTC", "2024-13-01 10:00:00 UTC"},
      {"2024-01-17 24:00:00 UTC", "2024-01-17 24:00:00 UTC"},
      {"2024-01-17 11:60:00 UTC", "2024-01-17 11:60:00 UTC"},
      {"2024-01-17 11:15:00 UTC extra", "2024-01-17 11:15:00 UTC extra"},
      {"2024-01-17 11:15:00 UTCX", "2024-01-17 11:15:00 UTCX"},
      {"2024-01-17 11:15:00 cet", "2024-01-17 11:15:00 cet"},
      {"2024-1-17 11:15:00 UTC", "2024-1-17 11:15:00 UTC"},
      {"Monday 2024-01-15 10:30:00 UTC", "Monday 2024-01-15 10:30:00 UTC"},
      {"Foo 2024-01-15 10:30:00 UTC", "Foo 2024-01-15 10:30:00 UTC"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(FormatUptimeAt(row.text, now), row.want);
  }
}

TEST(ServicesControlUptimeTest, LocalZoneAbbreviationsTakeTheLocalOffset) {
  // In this notation offsets count westwards, so -1 is one hour ahead of UTC. Summer time runs
  // from the last Sunday of March to the last Sunday of October.
  ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
  struct Row {
    const char* text;
    system_clock::time_point now;
    const char* want;
  } rows[] = {
      {"Wed 2024-07-10 13:00:00 CEST", UTC(2024, 7, 10, 12, 0, 0), "1h 0m"},
      // The standard name in summer still means +1 h.
      {"Wed 2024-07-10 12:00:00 CET", UTC(2024, 7, 10, 12, 0, 0), "1h 0m"},
      {"Mon 2024-01-15 10:30:00 CET", UTC(2024, 1, 17, 12, 0, 0), "2d 2h"},
      {"2024-07-10 11:00:00 UTC", UTC(2024, 7, 10, 12, 0, 0), "1h 0m"},
      {"2024-07-10 11:00:00 PST", UTC(2024, 7, 10, 12, 0, 0), "1h 0m"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // 13:00 CEST and 12:00 CET are both 11:00 UTC, one hour before noon. PST is no name of this
    // zone, so its 11:00 is taken as UTC as well.
    EXPECT_EQ(FormatUptimeAt(row.text, row.now), row.want);
  }
}

TEST(ServicesControlUptimeTest, ParsedInstants) {
  ScopedTZ tz("UTC0");
  EXPECT_EQ(ParseUnitTimestamp("1970-01-01 00:00:00 UTC"), (UnixTime{0, 0}));
  // A comma is accepted as the decimal mark, and ",5" is half a second, not 5 ns.
  EXPECT_EQ(ParseUnitTimestamp("Thu 1970-01-01 00:00:01,5 UTC"), (UnixTime{1, 500'000'000}));
  // Nanoseconds hold nine digits; the tenth is dropped.
  EXPECT_EQ(ParseUnitTimestamp("1970-01-01 00:00:00.1234567891 UTC"), (UnixTime{0, 123'456'789}));
  // Year 1 is outside what a 64-bit count of nanoseconds from 1970 can hold, so the parsed instant
  // keeps seconds and nanoseconds apart.
  EXPECT_EQ(ParseUnitTimestamp("0001-01-01 00:00:00 UTC"), (UnixTime{-62135596800, 0}));
  EXPECT_EQ(ParseUnitTimestamp("9999-12-31 23:59:59 UTC"), (UnixTime{253402300799, 0}));
  // Times too far apart for a duration saturate instead of wrapping around.
  EXPECT_EQ(FormatUptimeAt("0001-01-01 00:00:00 UTC", UTC(2024, 1, 1, 0, 0, 0)), "106751d 23h");
}

}  // namespace
}  // namespace qv::services
