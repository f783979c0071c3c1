// HTTP dates: writing a time as an IMF-fixdate and reading the three date forms HTTP allows, to
// whole seconds in GMT.
//
//   FormatHTTPDate(t)                              // "Sun, 06 Nov 1994 08:49:37 GMT"
//   if (auto t = ParseHTTPDate(header)) use(*t);  // IMF-fixdate, RFC 850 or asctime form
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qv::http {

using TimePoint = std::chrono::system_clock::time_point;

// FormatHTTPDate writes `t` as an IMF-fixdate in GMT: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHTTPDate(TimePoint t);

// ParseHTTPDate reads an HTTP date in IMF-fixdate, RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT")
// or asctime ("Sun Nov  6 08:49:37 1994") form, to whole seconds. Day and month names are
// matched without regard to letter case. nullopt when it is none of them or names a day that
// does not exist. Years beyond what a TimePoint holds (1677 to 2262) are held to its ends.
std::optional<TimePoint> ParseHTTPDate(std::string_view text);

}  // namespace qv::http
