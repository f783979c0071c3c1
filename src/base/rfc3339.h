// RFC 3339 time text: writing in local time or UTC, and parsing.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qv::base {

using TimePoint = std::chrono::system_clock::time_point;

// A moment together with the zone offset it was written with, so that text
// read back can be written again with the same offset.
struct ZonedTime {
  TimePoint time;
  int offset_seconds = 0;  // east of UTC
  bool utc = true;         // written with "Z"
};

// FormatRFC3339Local writes `t` in the host's local zone to the second:
// "2026-12-19T10:15:00+01:00", or "...Z" when the local offset is zero.
std::string FormatRFC3339Local(TimePoint t);

// FormatRFC3339UTC writes `t` in UTC to the second: "2026-12-19T09:15:00Z".
std::string FormatRFC3339UTC(TimePoint t);

// FormatRFC3339Millis writes `t` in local time with exactly three fraction
// digits: "2026-12-19T10:15:00.042+01:00" (log records).
std::string FormatRFC3339Millis(TimePoint t);

// FormatRFC3339Nano writes `z` with its own offset ("Z" when `utc` is set or
// the offset is zero) and with the fraction of a second only when it is not
// zero, trailing zeros dropped: "2026-12-19T09:15:00Z",
// "2026-12-19T09:15:00.5+02:00".
std::string FormatRFC3339Nano(const ZonedTime& z);

// ParseRFC3339 reads "YYYY-MM-DDTHH:MM:SS[.frac](Z|±hh:mm)". The "T" may be a
// lower-case "t". Fraction digits past the ninth are dropped. Returns nullopt
// for anything else, including out-of-range fields (a leap second "60" too) and
// moments the clock cannot hold (before 1678 or after 2261).
std::optional<ZonedTime> ParseRFC3339(std::string_view text);

}  // namespace qv::base
