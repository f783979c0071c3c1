// Reading systemd timestamps and writing uptime texts.
#include "services/service_uptime.h"

#include <time.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/text.h"

namespace qv::services {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsAlpha(char c) { return IsUpper(c) || (c >= 'a' && c <= 'z'); }

// Reader walks a text from left to right; every method consumes only what it matched.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool Done() const { return s_.empty(); }
  char Peek(size_t at = 0) const { return at < s_.size() ? s_[at] : '\0'; }
  std::string_view Rest() const { return s_; }

  bool Literal(char c) {
    if (Peek() != c) return false;
    s_.remove_prefix(1);
    return true;
  }

  // Spaces consumes a run of at least one blank.
  bool Spaces() {
    if (Peek() != ' ') return false;
    while (Peek() == ' ') s_.remove_prefix(1);
    return true;
  }

  // Digits reads `min` digits, and more while digits follow, up to `max`.
  bool Digits(size_t min, size_t max, int* out) {
    size_t n = 0;
    int value = 0;
    while (n < max && n < s_.size() && IsDigit(s_[n])) {
      value = value * 10 + (s_[n] - '0');
      ++n;
    }
    if (n < min) return false;
    s_.remove_prefix(n);
    *out = value;
    return true;
  }

  // Weekday consumes a three-letter weekday abbreviation in any letter case.
  bool Weekday() {
    static constexpr std::array<std::string_view, 7> kDays = {"sun", "mon", "tue", "wed",
                                                              "thu", "fri", "sat"};
    if (s_.size() < 3) return false;
    const std::string head = base::ToLower(s_.substr(0, 3));
    for (auto d : kDays) {
      if (head == d) {
        s_.remove_prefix(3);
        return true;
      }
    }
    return false;
  }

  // Fraction reads "." or "," and digits after the seconds; the first nine digits count.
  void Fraction(int32_t* nanos) {
    if ((Peek() != '.' && Peek() != ',') || !IsDigit(Peek(1))) return;
    s_.remove_prefix(1);
    int32_t value = 0;
    int digits = 0;
    while (IsDigit(Peek())) {
      if (digits < 9) {
        value = value * 10 + (Peek() - '0');
        ++digits;
      }
      s_.remove_prefix(1);
    }
    for (; digits < 9; ++digits) value *= 10;
    *nanos = value;
  }

 private:
  std::string_view s_;
};

// SignedOffsetLength is the length of a "+N"/"-N" hour offset (N at most 23) at the start of
// `v`, or 0.
size_t SignedOffsetLength(std::string_view v) {
  if (v.empty() || (v[0] != '+' && v[0] != '-')) return 0;
  size_t n = 1;
  int64_t x = 0;
  while (n < v.size() && IsDigit(v[n])) {
    x = x * 10 + (v[n] - '0');
    if (x > 23) return 0;
    ++n;
  }
  return n == 1 ? 0 : n;
}

// ZoneLength is the length of the zone abbreviation at the start of `v`, or 0: three upper-case
// letters, four ending in "T" (or "WITA"), five ending in "T", "ChST", "MeST", "GMT" with an
// optional hour offset, or a bare hour offset such as "+03".
size_t ZoneLength(std::string_view v) {
  if (v.size() < 3) return 0;
  if (v.substr(0, 4) == "ChST" || v.substr(0, 4) == "MeST") return 4;
  if (v.substr(0, 3) == "GMT") return v.size() == 3 ? 3 : 3 + SignedOffsetLength(v.substr(3));
  if (v[0] == '+' || v[0] == '-') return SignedOffsetLength(v);
  size_t upper = 0;
  while (upper < 6 && upper < v.size() && IsUpper(v[upper])) ++upper;
  switch (upper) {
    case 3:
      return 3;
    case 4:
      return v[3] == 'T' || v.substr(0, 4) == "WITA" ? 4 : 0;
    case 5:
      return v[4] == 'T' ? 5 : 0;
    default:
      return 0;
  }
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// CivilSeconds is the UTC second count of a civil date and time (days_from_civil).
int64_t CivilSeconds(int y, int m, int d, int hh, int mm, int ss) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + hh * 3600 + mm * 60 + ss;
}

// LocalZoneSeconds reads the civil time in the host's local zone when `zone` is one of that
// zone's abbreviations: the one in effect at that time first, else its standard or daylight
// name with the matching offset. nullopt when the local zone has no such abbreviation.
std::optional<int64_t> LocalZoneSeconds(int y, int m, int d, int hh, int mm, int ss,
                                        const std::string& zone) {
  tzset();
  struct tm fields {};
  fields.tm_year = y - 1900;
  fields.tm_mon = m - 1;
  fields.tm_mday = d;
  fields.tm_hour = hh;
  fields.tm_min = mm;
  fields.tm_sec = ss;
  fields.tm_isdst = -1;

  struct tm probe = fields;
  errno = 0;
  time_t t = mktime(&probe);
  if (!(t == static_cast<time_t>(-1) && errno != 0)) {
    struct tm local {};
    if (localtime_r(&t, &local) != nullptr && local.tm_zone != nullptr && zone == local.tm_zone) {
      return static_cast<int64_t>(t);
    }
  }
  for (int dst = 0; dst <= 1; ++dst) {
    if (tzname[dst] == nullptr || zone != tzname[dst]) continue;
    probe = fields;
    probe.tm_isdst = dst;
    errno = 0;
    t = mktime(&probe);
    if (t == static_cast<time_t>(-1) && errno != 0) return std::nullopt;
    return static_cast<int64_t>(t);
  }
  return std::nullopt;
}

}  // namespace

std::optional<UnixTime> ParseUnitTimestamp(std::string_view text) {
  Reader r(text);
  if (IsAlpha(r.Peek()) && !(r.Weekday() && r.Spaces())) return std::nullopt;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int32_t nanos = 0;
  if (!(r.Digits(4, 4, &year) && r.Literal('-') && r.Digits(2, 2, &month) && r.Literal('-') &&
        r.Digits(2, 2, &day) && r.Spaces() && r.Digits(1, 2, &hour) && r.Literal(':') &&
        r.Digits(2, 2, &minute) && r.Literal(':') && r.Digits(2, 2, &second))) {
    return std::nullopt;
  }
  r.Fraction(&nanos);
  if (!r.Spaces()) return std::nullopt;

  const std::string_view rest = r.Rest();
  const bool utc = rest.substr(0, 3) == "UTC";
  const size_t zone_len = utc ? 3 : ZoneLength(rest);
  if (zone_len == 0 || zone_len != rest.size()) return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(month, year) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }

  const int64_t civil = CivilSeconds(year, month, day, hour, minute, second);
  if (utc) return UnixTime{civil, nanos};
  const std::string zone(rest);
  if (auto local = LocalZoneSeconds(year, month, day, hour, minute, second, zone)) {
    return UnixTime{*local, nanos};
  }
  // Any other abbreviation, "GMT+2" included, says nothing we can trust about the offset.
  return UnixTime{civil, nanos};
}

std::string FormatUptimeAt(std::string_view timestamp, std::chrono::system_clock::time_point now) {
  auto at = ParseUnitTimestamp(base::TrimSpace(timestamp));
  if (!at) return std::string(timestamp);
  const int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  constexpr int64_t kBillion = 1'000'000'000;
  int64_t now_sec = now_ns / kBillion;
  int64_t now_frac = now_ns % kBillion;
  if (now_frac < 0) {
    now_frac += kBillion;
    --now_sec;
  }
  // Far-apart times saturate at the largest duration instead of wrapping.
  const int64_t sec = now_sec - at->seconds;
  const int64_t frac = now_frac - at->nanos;
  int64_t total = 0;
  if (__builtin_mul_overflow(sec, kBillion, &total) ||
      __builtin_add_overflow(total, frac, &total)) {
    total = sec < 0 ? INT64_MIN : INT64_MAX;
  }
  return FormatDuration(std::chrono::nanoseconds(total));
}

std::string FormatUptime(std::string_view timestamp) {
  return FormatUptimeAt(timestamp, std::chrono::system_clock::now());
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  constexpr int64_t kHour = 3'600'000'000'000;
  constexpr int64_t kMinute = 60'000'000'000;
  const int64_t ns = d.count();
  // Whole units plus the rest as a fraction, so that no precision is lost on long durations.
  const double hours = static_cast<double>(ns / kHour) +
                       static_cast<double>(ns % kHour) / static_cast<double>(kHour);
  const double minutes = static_cast<double>(ns / kMinute) +
                         static_cast<double>(ns % kMinute) / static_cast<double>(kMinute);
  const int64_t days = static_cast<int64_t>(hours / 24);
  const int64_t whole_hours = static_cast<int64_t>(hours);
  const int64_t whole_minutes = static_cast<int64_t>(minutes);
  if (days > 0) return std::to_string(days) + "d " + std::to_string(whole_hours % 24) + "h";
  if (whole_hours % 24 <= 0) return std::to_string(whole_minutes % 60) + "m";
  return std::to_string(whole_hours) + "h " + std::to_string(whole_minutes % 60) + "m";
}

}  // namespace qv::services
