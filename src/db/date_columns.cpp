// Reading DATE, DATETIME and TIMESTAMP column text back: the accepted layouts, their fields and
// the RFC 3339 text they are rewritten to.
#include "db/date_columns.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "base/text.h"

namespace qv::db {
namespace {

// Turns stored date text into RFC 3339 by trying fixed layouts one after the other.
// NormalizeTimeText strips one trailing Z and hands the rest to ParseLayout for each entry of
// kLayouts until one consumes the whole text; FormatFields then writes the resulting Fields.
// GetNum and Expect take characters off the front of the view they are given, so a parse is one
// walk from left to right, and every attempt starts from its own copy of the view.
bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// GetNum reads one or two digits; with `fixed`, exactly two.
bool GetNum(std::string_view& s, bool fixed, int& out) {
  if (!IsDigit(s, 0)) return false;
  // With one digit in front, only a non-fixed field passes: "9:15" gives hour 9, while the month
  // in "2026-1-05" is refused.
  if (!IsDigit(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

bool Expect(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `month` must be 1 to 12, because it indexes the table; ParseLayout checks that before it calls.
int DaysIn(int month, int year) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[static_cast<size_t>(month - 1)];
}

enum class TimePart { kNone, kHourMinute, kFull };

struct Layout {
  char sep;  // ' ' or 'T'; unused when part is kNone
  TimePart part;
  bool offset;
};

// The accepted layouts, in the order they are tried.
constexpr std::array<Layout, 7> kLayouts = {{
    {' ', TimePart::kFull, true},
    {'T', TimePart::kFull, true},
    {' ', TimePart::kFull, false},
    {'T', TimePart::kFull, false},
    {' ', TimePart::kHourMinute, false},
    {'T', TimePart::kHourMinute, false},
    {' ', TimePart::kNone, false},
}};

// The defaults stand for whatever a layout lacks, so "2026-12-19" alone reads as midnight UTC.
struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  int offset_seconds = 0;
};

std::optional<Fields> ParseLayout(std::string_view s, const Layout& l) {
  Fields f;
  if (s.size() < 4 || !IsDigit(s, 0) || !IsDigit(s, 1) || !IsDigit(s, 2) || !IsDigit(s, 3)) {
    return std::nullopt;
  }
  f.year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  s.remove_prefix(4);
  if (!Expect(s, '-') || !GetNum(s, true, f.month) || f.month < 1 || f.month > 12) {
    return std::nullopt;
  }
  if (!Expect(s, '-') || !GetNum(s, true, f.day)) return std::nullopt;
  if (l.part != TimePart::kNone) {
    if (l.sep == ' ') {
      // A blank in the layout stands for a run of one or more blanks.
      if (s.empty() || s[0] != ' ') return std::nullopt;
      while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
    } else if (!Expect(s, l.sep)) {
      return std::nullopt;
    }
    if (!GetNum(s, false, f.hour) || f.hour > 23) return std::nullopt;
    if (!Expect(s, ':') || !GetNum(s, true, f.minute) || f.minute > 59) return std::nullopt;
    if (l.part == TimePart::kFull) {
      if (!Expect(s, ':') || !GetNum(s, true, f.second) || f.second > 59) return std::nullopt;
      // A separator with no digit behind it is left in place, and the check for leftover text then
      // refuses the layout.
      if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && IsDigit(s, 1)) {
        size_t n = 1;
        while (IsDigit(s, n)) ++n;
        // Digits beyond the ninth (nanoseconds) are read and ignored.
        int64_t ns = 0;
        size_t digits = 0;
        for (size_t i = 1; i < n && digits < 9; ++i, ++digits) ns = ns * 10 + (s[i] - '0');
        // Scales a short fraction to nanoseconds: ".25" gives 25 after two digits, and seven more
        // zeros make 250000000.
        for (; digits < 9; ++digits) ns *= 10;
        f.nanos = ns;
        s.remove_prefix(n);
      }
    }
    if (l.offset) {
      if (s.size() < 6 || s[3] != ':' || (s[0] != '+' && s[0] != '-')) return std::nullopt;
      std::string_view hh = s.substr(1, 2), mm = s.substr(4, 2);
      int h = 0, m = 0;
      if (!GetNum(hh, true, h) || !GetNum(mm, true, m) || h > 24 || m > 60) return std::nullopt;
      // "-05:30" becomes (5 * 60 + 30) * 60 * -1 = -19800.
      f.offset_seconds = (h * 60 + m) * 60 * (s[0] == '-' ? -1 : 1);
      s.remove_prefix(6);
    }
  }
  // Leftover text means the wrong layout: "09:15:00+01:00" fails here without the offset flag.
  if (!s.empty()) return std::nullopt;
  // The day waits until month and year are known: 2026-02-29 is refused, 2028-02-29 passes.
  if (f.day < 1 || f.day > DaysIn(f.month, f.year)) return std::nullopt;
  return f;
}

std::string FormatFields(const Fields& f) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", f.year, f.month, f.day, f.hour,
                f.minute, f.second);
  std::string out = buf;
  if (f.nanos != 0) {
    // Nine padded digits keep leading zeros: 5000000 prints as ".005000000" and is trimmed to
    // ".005". Since nanos is not zero, trimming stops before the point.
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(f.nanos));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (f.offset_seconds == 0) {
    out += 'Z';
  } else {
    int minutes = f.offset_seconds / 60;
    char sign = minutes < 0 ? '-' : '+';
    // The sign is taken off before the split, so -330 minutes prints as "-05:30" and not with a
    // minus in both parts.
    if (minutes < 0) minutes = -minutes;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, minutes / 60, minutes % 60);
    out += buf;
  }
  return out;
}

}  // namespace

bool IsTimeDeclType(std::string_view decl) {
  std::string lower = base::ToLower(decl);
  return lower == "date" || lower == "datetime" || lower == "timestamp";
}

std::string NormalizeTimeText(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
  for (const Layout& l : kLayouts) {
    if (auto f = ParseLayout(s, l)) return FormatFields(*f);
  }
  // Returns the original text, not `s`, so a trailing Z survives when nothing matched.
  return std::string(text);
}

}  // namespace qv::db
