// Uptime texts for the service list: reading systemd's ActiveEnterTimestamp and writing a
// duration as "2d 2h", "1h 30m" or "59m".
//
//   FormatUptime("Mon 2024-01-15 10:30:00 CET")  // "3d 4h" some days later
//   FormatUptime("n/a")                           // "n/a": not a time, shown as it is
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::services {

// UnixTime is a point in time as seconds and nanoseconds since 1970 (wide enough for the years
// 0000 to 9999).
struct UnixTime {
  int64_t seconds = 0;
  int32_t nanos = 0;
  bool operator==(const UnixTime&) const = default;
};

// ParseUnitTimestamp reads a trimmed systemd timestamp in one of the forms
//   "Mon 2024-01-15 10:30:00 CET", "Mon 2024-01-15 10:30:00 UTC",
//   "2024-01-15 10:30:00 CET", "2024-01-15 10:30:00 UTC"
// (any weekday abbreviation, not checked against the date; the hour may have one digit; a
// fraction of a second after "." or "," is accepted). The zone abbreviation decides the offset:
// "UTC" is UTC; an abbreviation of the host's local time zone (standard or daylight) takes that
// zone's offset for the date; any other abbreviation (such as "PST" on a host in Europe, or
// "GMT+2") counts as offset 0. nullopt when the text fits no form or a field is out of range (a 30
// February).
std::optional<UnixTime> ParseUnitTimestamp(std::string_view text);

// FormatUptime returns FormatDuration(now − the time) for a text that ParseUnitTimestamp reads
// (after trimming it), else the text unchanged.
std::string FormatUptime(std::string_view timestamp);

// FormatUptimeAt is FormatUptime measured against `now`.
std::string FormatUptimeAt(std::string_view timestamp, std::chrono::system_clock::time_point now);

// FormatDuration writes `d` as "%dd %dh" when it holds at least one day, else "%dm" when its
// whole hours are 0 (or negative), else "%dh %dm": 50 hours give "2d 2h", 90 minutes "1h 30m",
// 59 minutes "59m", and minus five minutes "-5m".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace qv::services
