// Rule thresholds and rule decisions against a metrics snapshot.
#include "services/notification_rules.h"

#include <charconv>
#include <cstdio>
#include <limits>
#include <system_error>

#include "base/text.h"

namespace qv::services {
namespace {

// The number must use up the whole text: "80%" stops at the percent sign and is refused, as is a
// value out of range. from_chars ignores the locale, so the decimal separator is a point on each
// host.
std::optional<double> FromChars(std::string_view s, std::chars_format fmt) {
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, fmt);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<double> ParseRuleThreshold(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  bool signed_text = false;
  // The sign is taken off by hand because from_chars does not accept a leading '+'; it is applied
  // again at the end.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    signed_text = true;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Lower case serves only to recognise the special spellings and the "0x" prefix; the digits are
  // parsed from `s`.
  const std::string lower = base::ToLower(s);
  if (lower == "inf" || lower == "infinity") {
    const double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  if (lower == "nan") {
    if (signed_text) return std::nullopt;
    // Comparisons with NaN are false, so a rule with this threshold does not fire.
    return std::numeric_limits<double>::quiet_NaN();
  }
  std::optional<double> v;
  if (lower.size() > 2 && lower[0] == '0' && lower[1] == 'x') {
    // A hexadecimal float needs its binary exponent ("0x1p4"); "0x10" alone is refused.
    if (lower.find('p') == std::string::npos) return std::nullopt;
    // from_chars expects hexadecimal digits without the prefix, so "0x1p4" is passed as "1p4" and
    // gives 16.
    v = FromChars(s.substr(2), std::chars_format::hex);
  } else {
    // from_chars would take "inf" and "nan" spellings; those are handled above, so anything
    // else must start like a number.
    const char c = s.front();
    // This also refuses a second sign, as in "+-5", which from_chars would otherwise read as a
    // negative number.
    if (!(c == '.' || (c >= '0' && c <= '9'))) return std::nullopt;
    v = FromChars(s, std::chars_format::general);
  }
  if (!v) return std::nullopt;
  return negative ? -*v : *v;
}

// Only the message text is rounded. RuleMessage compares the full reading, so 79.96 does not meet
// a threshold of 80 although it would print as "80.0".
std::string FormatReading(double reading) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", reading);
  return buf;
}

std::optional<std::string> RuleMessage(std::string_view condition_type, double threshold,
                                       const models::SystemMetrics& metrics) {
  if (condition_type == "cpu_usage") {
    if (metrics.CPUUsage >= threshold) {
      return "CPU usage is at " + FormatReading(metrics.CPUUsage) + "%";
    }
    return std::nullopt;
  }
  if (condition_type == "memory_usage") {
    if (!metrics.Memory) return std::nullopt;
    auto total = metrics.Memory->find("total");
    // Written as a negated comparison so that a NaN total is refused along with zero and negative
    // ones, before it is used as the divisor.
    if (total == metrics.Memory->end() || !(total->second > 0)) return std::nullopt;
    auto used = metrics.Memory->find("used");
    // A missing "used" entry counts as 0, which gives 0 percent and can still meet a threshold of
    // 0 or less.
    const double used_value = used == metrics.Memory->end() ? 0 : used->second;
    const double pct = used_value / total->second * 100;
    if (pct >= threshold) return "Memory usage is at " + FormatReading(pct) + "%";
    return std::nullopt;
  }
  if (condition_type == "disk_usage") {
    if (!metrics.Disks) return std::nullopt;
    for (const auto& part : *metrics.Disks) {
      // Returning at the first match gives one message per rule and pass, even when several
      // partitions qualify.
      if (part.UsedPct >= threshold) {
        return "Disk " + part.MountPoint + " is at " + FormatReading(part.UsedPct) + "% usage";
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace qv::services
