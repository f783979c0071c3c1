// HTTP dates: the IMF-fixdate writer and the readers of the three forms a request may use.
#include "http/http_date.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "base/text.h"

namespace qv::http {
namespace {

using std::chrono::seconds;

// Dates are written from calendar fields and read by trying three fixed layouts in turn, each a
// run of Cursor calls that eat the text from the left. A failed call marks the cursor and the
// following ones do nothing, so a parser tests `ok` once at the end, before MakeTime checks the
// fields and builds the time. The name tables serve both directions, so their order matters: days
// count from Sunday as 0, and months are stored one below their number.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Cursor reads a date text field by field.
struct Cursor {
  std::string_view s;
  // Once false it stays false. Readers then return 0, which means nothing until `ok` has been
  // checked.
  bool ok = true;

  void Lit(std::string_view lit) {
    if (ok && s.starts_with(lit)) {
      s.remove_prefix(lit.size());
    } else {
      ok = false;
    }
  }
  // Takes exactly `n` digits, with no sign or blanks, so results are never negative. "6:" fails
  // for n = 2.
  int Digits(std::size_t n) {
    if (!ok || s.size() < n) {
      ok = false;
      return 0;
    }
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (s[i] < '0' || s[i] > '9') {
        ok = false;
        return 0;
      }
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    return v;
  }
  // Name matches one of `names` (letter case ignored) and returns its index.
  template <std::size_t N>
  int Name(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; ok && i < N; ++i) {
      // A prefix match: "Sunday" read with the short names takes "Sun" and leaves "day", which
      // then fails at the ", " that follows. That is how the long form falls through to its own
      // parser.
      if (s.size() >= names[i].size() && base::EqualFold(s.substr(0, names[i].size()), names[i])) {
        s.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    ok = false;
    return 0;
  }
};

std::optional<TimePoint> MakeTime(int year, int month, int day, int hour, int min, int sec) {
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(year),
                           std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  // ok() refuses days such as 30 February. Lower bounds need no test because Digits yields no
  // negative numbers, and a leap second written as 60 is refused.
  if (!ymd.ok() || hour > 23 || min > 59 || sec > 59) return std::nullopt;
  const sys_seconds t = sys_days(ymd) + hours(hour) + minutes(min) + seconds(sec);
  // A TimePoint only spans the years 1677 to 2262; a date beyond is held to the nearest end,
  // which still compares with every real file time as the date itself would.
  const sys_seconds lo = ceil<seconds>(TimePoint::min());
  const sys_seconds hi = floor<seconds>(TimePoint::max());
  return TimePoint(std::clamp(t, lo, hi));
}

std::optional<TimePoint> ParseImfFixdate(std::string_view text) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  Cursor c{text};
  // The weekday must be a known name, but its index is dropped and not compared with the date.
  c.Name(kDays);
  c.Lit(", ");
  const int day = c.Digits(2);
  c.Lit(" ");
  const int month = c.Name(kMonths) + 1;
  c.Lit(" ");
  const int year = c.Digits(4);
  c.Lit(" ");
  const int hour = c.Digits(2);
  c.Lit(":");
  const int min = c.Digits(2);
  c.Lit(":");
  const int sec = c.Digits(2);
  c.Lit(" GMT");
  // Leftover text after the zone makes the date invalid.
  if (!c.ok || !c.s.empty()) return std::nullopt;
  return MakeTime(year, month, day, hour, min, sec);
}

std::optional<TimePoint> ParseRfc850(std::string_view text) {
  // Sunday, 06-Nov-94 08:49:37 GMT (any zone abbreviation is read as UTC)
  Cursor c{text};
  c.Name(kLongDays);
  c.Lit(", ");
  const int day = c.Digits(2);
  c.Lit("-");
  const int month = c.Name(kMonths) + 1;
  c.Lit("-");
  int year = c.Digits(2);
  // Two-digit years turn at 69: 94 becomes 1994, 69 becomes 1969 and 68 becomes 2068.
  year += year >= 69 ? 1900 : 2000;
  c.Lit(" ");
  const int hour = c.Digits(2);
  c.Lit(":");
  const int min = c.Digits(2);
  c.Lit(":");
  const int sec = c.Digits(2);
  c.Lit(" ");
  // What is left must be the zone alone, three to five capital letters; its value does not shift
  // the time.
  if (!c.ok || c.s.size() < 3 || c.s.size() > 5) return std::nullopt;
  for (const char ch : c.s) {
    if (ch < 'A' || ch > 'Z') return std::nullopt;
  }
  return MakeTime(year, month, day, hour, min, sec);
}

std::optional<TimePoint> ParseAsctime(std::string_view text) {
  // Sun Nov  6 08:49:37 1994
  Cursor c{text};
  c.Name(kDays);
  c.Lit(" ");
  const int month = c.Name(kMonths) + 1;
  c.Lit(" ");
  int day = 0;
  // The day may be padded with a blank ("Nov  6"), have two digits ("Nov 16") or stand as a single
  // digit ("Nov 6"). The second character decides between the last two, as Digits needs an exact
  // count.
  if (c.ok && c.s.starts_with(' ')) {
    c.Lit(" ");
    day = c.Digits(1);
  } else if (c.ok && c.s.size() >= 2 && c.s[1] >= '0' && c.s[1] <= '9') {
    day = c.Digits(2);
  } else {
    day = c.Digits(1);
  }
  c.Lit(" ");
  const int hour = c.Digits(2);
  c.Lit(":");
  const int min = c.Digits(2);
  c.Lit(":");
  const int sec = c.Digits(2);
  c.Lit(" ");
  const int year = c.Digits(4);
  if (!c.ok || !c.s.empty()) return std::nullopt;
  return MakeTime(year, month, day, hour, min, sec);
}

}  // namespace

std::string FormatHTTPDate(TimePoint t) {
  using namespace std::chrono;
  // floor rounds towards the past for times before 1970 as well: half a second before the epoch
  // becomes 23:59:59 on 31 December 1969. Truncation would give midnight of the next day.
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{secs - day};
  // c_encoding counts Sunday as 0, which is the index order of kDays.
  const unsigned weekday = std::chrono::weekday{day}.c_encoding();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                std::string(kDays[weekday]).c_str(), static_cast<unsigned>(ymd.day()),
                std::string(kMonths[static_cast<unsigned>(ymd.month()) - 1]).c_str(),
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

std::optional<TimePoint> ParseHTTPDate(std::string_view text) {
  // Each parser starts again from the whole text. The layouts differ right after the weekday, so
  // no text fits two of them and the order affects just the speed; the usual form comes first.
  if (auto t = ParseImfFixdate(text)) return t;
  if (auto t = ParseRfc850(text)) return t;
  return ParseAsctime(text);
}

}  // namespace qv::http
