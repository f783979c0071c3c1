// Duration text: parsing ("6h", "1h30m", "1h2m3.5s", "850ms", "-1.5h", "300µs")
// and writing in the same form ("1h30m0s", "850ms", "0s").
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace qv::base {

using Duration = std::chrono::nanoseconds;

// ParseDuration reads one or more decimal numbers, each with an optional
// fraction and a unit among "ns", "us", "µs" (U+00B5 or U+03BC), "ms", "s", "m",
// "h", with an optional leading sign; "0" alone is accepted. Refuses anything
// else (empty text, a missing unit, blanks, overflow) with an error text that
// quotes the input.
[[nodiscard]] std::expected<Duration, std::string> ParseDuration(std::string_view text);

// FormatDuration writes `d` as "72h3m0.5s", "1.5ms", "0s": hours, minutes and
// seconds with the fraction trimmed; durations under one second use the
// largest of ms, µs, ns that keeps an integer part.
std::string FormatDuration(Duration d);

}  // namespace qv::base
