// RFC 3339 time text: writing in local time or UTC, and parsing.
#include "base/rfc3339.h"

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <limits>

namespace qv::base {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Split cuts `t` into whole seconds since the epoch and the nanoseconds past
// them (always 0..999999999, also before 1970).
void SplitTime(TimePoint t, int64_t& secs, int64_t& nanos) {
  auto d = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch());
  auto s = std::chrono::floor<seconds>(d);
  secs = s.count();
  nanos = (d - s).count();
}

std::string DateTime(const struct tm& tm) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Zone writes "Z" for a zero offset and "+hh:mm" / "-hh:mm" otherwise.
std::string Zone(long offset_seconds) {
  if (offset_seconds == 0) return "Z";
  char sign = offset_seconds < 0 ? '-' : '+';
  long abs = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, abs / 3600, (abs / 60) % 60);
  return buf;
}

// Fraction writes ".ddd" with `digits` digits of `nanos`; with digits < 0,
// up to nine digits with trailing zeros dropped and nothing for zero.
std::string Fraction(int64_t nanos, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
  std::string f(buf);
  if (digits >= 0) return f.substr(0, 1 + static_cast<size_t>(digits));
  while (f.size() > 1 && f.back() == '0') f.pop_back();
  return f.size() == 1 ? "" : f;
}

std::string FormatLocal(TimePoint t, int frac_digits) {
  int64_t secs, nanos;
  SplitTime(t, secs, nanos);
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) return "";
  std::string out = DateTime(tm);
  if (frac_digits > 0) out += Fraction(nanos, frac_digits);
  return out + Zone(tm.tm_gmtoff);
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Digits reads exactly `n` decimal digits at `pos`.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string FormatRFC3339Local(TimePoint t) { return FormatLocal(t, 0); }

std::string FormatRFC3339Millis(TimePoint t) { return FormatLocal(t, 3); }

std::string FormatRFC3339UTC(TimePoint t) {
  int64_t secs, nanos;
  SplitTime(t, secs, nanos);
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  if (gmtime_r(&tt, &tm) == nullptr) return "";
  return DateTime(tm) + "Z";
}

std::string FormatRFC3339Nano(const ZonedTime& z) {
  int64_t secs, nanos;
  SplitTime(z.time, secs, nanos);
  const int offset = z.utc ? 0 : z.offset_seconds;
  time_t tt = static_cast<time_t>(secs + offset);
  struct tm tm {};
  if (gmtime_r(&tt, &tm) == nullptr) return "";
  return DateTime(tm) + Fraction(nanos, -1) + Zone(offset);
}

std::optional<ZonedTime> ParseRFC3339(std::string_view s) {
  // 2006-01-02T15:04:05
  int year, month, day, hour, minute, second;
  if (s.size() < 20) return std::nullopt;
  if (!Digits(s, 0, 4, year) || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, hour) ||
      s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are below a nanosecond and are dropped.
      if (scale > 0) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  ZonedTime z;
  std::string_view zone = s.substr(pos);
  if (zone == "Z") {
    z.utc = true;
    z.offset_seconds = 0;
  } else {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !Digits(zone, 1, 2, oh) ||
        zone[3] != ':' || !Digits(zone, 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    z.utc = false;
    z.offset_seconds = (zone[0] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  }

  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  int64_t secs = static_cast<int64_t>(timegm(&tm)) - z.offset_seconds;
  // The clock counts nanoseconds in 64 bits (about the years 1678 to 2262); a
  // moment outside that range cannot be held and is refused.
  using Rep = TimePoint::duration;
  constexpr int64_t kMaxSecs =
      std::chrono::duration_cast<seconds>(Rep(std::numeric_limits<Rep::rep>::max())).count() - 1;
  constexpr int64_t kMinSecs =
      std::chrono::duration_cast<seconds>(Rep(std::numeric_limits<Rep::rep>::min())).count() + 1;
  if (secs > kMaxSecs || secs < kMinSecs) return std::nullopt;
  z.time = TimePoint(std::chrono::duration_cast<Rep>(seconds(secs) + nanoseconds(nanos)));
  return z;
}

}  // namespace qv::base
