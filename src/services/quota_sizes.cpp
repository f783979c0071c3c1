// Size texts and the user-name rule of the disk quotas.
#include "services/quota_sizes.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/text.h"

namespace qv::services {
namespace {

// These tests compare plain ASCII ranges, so the locale plays no part and a byte above 127 is
// neither digit nor letter.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// IsBlank is the blank class of the size form: space, tab, line feed, form feed, carriage
// return.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The result is a view into the caller's text, not a copy, so it is valid only as long as that
// text.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// UnitFactor gives the multiplier of a unit letter (before the "b"), 0 for an unknown one.
double UnitFactor(char letter) {
  switch (letter) {
    case '\0':
      return 1;
    case 'k':
      return 1024.0;
    case 'm':
      return 1048576.0;
    case 'g':
      return 1073741824.0;
    case 't':
      return 1099511627776.0;
    case 'p':
      return 1125899906842624.0;
  }
  return 0;
}

// The order, largest first, is a rule: HumanizeBytes and QuotaScriptSize both stop at the first
// unit that fits.
constexpr std::pair<int64_t, const char*> kHumanUnits[] = {{int64_t{1} << 50, "PB"},
                                                           {int64_t{1} << 40, "TB"},
                                                           {int64_t{1} << 30, "GB"},
                                                           {int64_t{1} << 20, "MB"},
                                                           {int64_t{1} << 10, "KB"}};

}  // namespace

std::expected<int64_t, std::string> ParseHumanSize(std::string_view text) {
  const std::string invalid = "invalid size " + base::Quote(text);
  std::string_view s = TrimBlanks(base::TrimSpace(text));
  // number: digits, optionally "." and digits
  size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) ++i;
  // A digit must come first, which rejects "-1gb", ".5gb" and the empty text.
  if (i == 0) return std::unexpected(invalid);
  if (i < s.size() && s[i] == '.') {
    size_t frac = i + 1;
    while (frac < s.size() && IsDigit(s[frac])) ++frac;
    if (frac == i + 1) return std::unexpected(invalid);
    i = frac;
  }
  const std::string number(s.substr(0, i));
  std::string_view unit = TrimBlanks(s.substr(i));
  std::string lower = base::ToLower(unit);
  char letter = '\0';
  // "kb" splits into the letter 'k' and the rest "b". A lone "b" keeps '\0', the factor 1. "10g"
  // and "10kib" stay whole and fail the test for "b" below.
  if (lower.size() == 2) {
    letter = lower[0];
    lower.erase(0, 1);
  }
  if (lower != "b") return std::unexpected(invalid);
  const double factor = UnitFactor(letter);
  if (factor == 0) return std::unexpected(invalid);
  const double value = std::strtod(number.c_str(), nullptr);
  // For "0.3kb", 0.3 * 1024 is 307.2, cut to 307.
  const double product = std::trunc(value * factor);
  // 2^63 is the first double past the int64 range; such a size is no size.
  if (!std::isfinite(product) || product >= 9223372036854775808.0) return 0;
  // The cast is defined because the product is now finite, not negative and below 2^63.
  return static_cast<int64_t>(product);
}

std::string HumanizeBytes(int64_t bytes) {
  for (const auto& [unit, name] : kHumanUnits) {
    if (bytes < unit) continue;
    // 1536 is not a multiple of 1024, so it becomes "1.5KB"; 2048 takes the exact path and gives
    // "2KB".
    if (bytes % unit == 0) return std::to_string(bytes / unit) + name;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f%s", static_cast<double>(bytes) / static_cast<double>(unit),
                  name);
    return buf;
  }
  return std::to_string(bytes) + "B";
}

std::string QuotaScriptSize(int64_t bytes) {
  if (bytes <= 0) return "0MB";
  for (const auto& [unit, name] : kHumanUnits) {
    // Skips PB and KB, so 2^50 bytes are written as "1024TB".
    if (unit > (int64_t{1} << 40) || unit < (int64_t{1} << 20)) continue;
    if (bytes < unit) continue;
    // Rounds up without adding to `bytes` first, which could overflow near the int64 maximum. The
    // unit is not chosen again afterwards: 2^40 - 1 gives "1024GB".
    const int64_t whole = bytes / unit + (bytes % unit != 0 ? 1 : 0);
    return std::to_string(whole) + name;
  }
  return "1MB";
}

std::expected<void, std::string> ValidateUsername(std::string_view name) {
  // The empty test must precede name[0]. Since the first character is a letter or digit, a name
  // can't begin with "-" and be taken for an option when it is passed to a script.
  bool ok = !name.empty() && name.size() <= 32 && IsAlnum(name[0]);
  for (size_t i = 1; ok && i < name.size(); ++i) {
    const char c = name[i];
    ok = IsAlnum(c) || c == '.' || c == '_' || c == '-';
  }
  if (!ok) return std::unexpected("invalid username format: " + base::Quote(name));
  return {};
}

}  // namespace qv::services
