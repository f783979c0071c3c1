// Small text helpers: quoting, integer parsing, trimming, splitting and ASCII letter case.
#include "base/text.h"

#include <locale.h>
#include <wctype.h>

#include <limits>

namespace qv::base {

namespace {

// Works on raw bytes throughout, except that Quote reads its input as UTF-8: it takes one sequence
// at a time from DecodeRune, asks IsPrintRune about the result, then copies the original bytes or
// writes an escape. ParseInt handles the sign and leaves digits and 64-bit overflow to ParseUint,
// and Trim cuts the right end before passing the rest to TrimLeft. The trimming functions and
// SplitFields return views into the caller's text, which must outlive them, while Split returns
// copies.
constexpr char kHex[] = "0123456789abcdef";

// DecodeRune reads one UTF-8 sequence at the front of `s`. Returns its length
// and sets `r`; returns 0 when the first byte does not start a valid,
// shortest-form sequence of a scalar value.
size_t DecodeRune(std::string_view s, char32_t& r) {
  // The cast keeps bytes from 0x80 up positive where char is signed, as the range tests below
  // need. `s` must not be empty, because the first byte is read before any size check.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  size_t len;
  char32_t min;
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so two-byte leads start at 0xC2.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    r = c & 0x1F;
    min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    r = c & 0x0F;
    min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    r = c & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts with r = 3 and gives (3 << 6) | 0x29 =
    // 0xE9.
    r = (r << 6) | (b(i) & 0x3F);
  }
  // The lead byte alone does not rule these out: E0 80 80 decodes to 0, below min 0x800; ED A0 80
  // gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return len;
}

// IsPrintRune follows the usual definition of a printable character: letters,
// marks, numbers, punctuation, symbols and the ASCII space. The C.UTF-8
// classification counts other spaces, format characters and private-use
// characters as printable too, so those are taken out by hand.
bool IsPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r <= 0x9F) return false;
  // Space separators other than U+0020.
  if (r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x202F || r == 0x205F ||
      r == 0x3000) {
    return false;
  }
  // Format characters.
  if (r == 0xAD || (r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F ||
      r == 0x890 || r == 0x891 || r == 0x8E2 || r == 0x180E || (r >= 0x200B && r <= 0x200F) ||
      (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x2064) ||
      (r >= 0x2066 && r <= 0x206F) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0x110BD ||
      r == 0x110CD || (r >= 0x13430 && r <= 0x1343F) || (r >= 0x1BCA0 && r <= 0x1BCA3) ||
      (r >= 0x1D173 && r <= 0x1D17A) || r == 0xE0001 || (r >= 0xE0020 && r <= 0xE007F)) {
    return false;
  }
  // Private use.
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  // newlocale is called once; the *_l calls do not touch the process locale.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // A failed newlocale stays cached for the life of the process; non-ASCII characters that get
  // this far then count as unprintable, and Quote escapes them.
  if (utf8 == static_cast<locale_t>(0)) return false;
  return iswprint_l(static_cast<wint_t>(r), utf8) != 0;
}

void AppendHexByte(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    char32_t r = 0;
    size_t n = DecodeRune(s, r);
    // Only one byte is consumed, so decoding resumes at the very next one: E2 followed by "A"
    // becomes \xe2 and then a plain A.
    if (n == 0) {
      AppendHexByte(out, static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    std::string_view bytes = s.substr(0, n);
    s.remove_prefix(n);
    // Must come before the IsPrintRune test, since both characters are printable and would be
    // copied without their backslash.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrintRune(r)) {
      out += bytes;
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (r < 0x20 || r == 0x7F) {
      AppendHexByte(out, static_cast<unsigned char>(r));
    } else if (r < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
    }
  }
  out += '"';
  return out;
}

std::optional<uint64_t> ParseUint(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // 18446744073709551615 still fits; with a last digit of 6 the multiplication passes and the
    // addition overflows.
    if (__builtin_mul_overflow(v, uint64_t{10}, &v) ||
        __builtin_add_overflow(v, static_cast<uint64_t>(c - '0'), &v)) {
      return std::nullopt;
    }
  }
  return v;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A second sign would be accepted by ParseUint; it is not a number here.
  if (s.empty() || s[0] == '+') return std::nullopt;
  auto u = ParseUint(s);
  if (!u) return std::nullopt;
  constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;
  if (neg) {
    if (*u > kMaxMagnitude) return std::nullopt;
    // 2^63 has no positive int64_t counterpart, so the minimum is returned directly instead of by
    // negation.
    if (*u == kMaxMagnitude) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(*u);
  }
  if (*u > kMaxMagnitude - 1) return std::nullopt;
  return static_cast<int64_t>(*u);
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return s.substr(s.size());
  size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

std::string_view Trim(std::string_view s, std::string_view cut) {
  // When nothing survives the cut, npos + 1 wraps to 0 and TrimLeft gets an empty view. Trimming
  // "-" from "--a-" goes through "--a" to "a".
  return TrimLeft(s.substr(0, s.find_last_not_of(cut) + 1), cut);
}

std::string_view TrimLeft(std::string_view s, std::string_view cut) {
  size_t begin = s.find_first_not_of(cut);
  return begin == std::string_view::npos ? s.substr(s.size()) : s.substr(begin);
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would be found at `start` each time without moving it, and the loop below
  // would never end.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      // The remainder is added even when empty, so "a,,b," split at "," gives "a", "", "b", "",
      // and an empty input gives one empty string.
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

std::vector<std::string_view> SplitFields(std::string_view s, std::string_view blanks) {
  std::vector<std::string_view> out;
  size_t at = s.find_first_not_of(blanks);
  // `at` always stands on a non-blank, so runs of blanks yield no empty fields, and a blank or
  // empty input yields an empty vector.
  while (at != std::string_view::npos) {
    size_t end = s.find_first_of(blanks, at);
    out.push_back(s.substr(at, end == std::string_view::npos ? end : end - at));
    if (end == std::string_view::npos) break;
    at = s.find_first_not_of(blanks, end);
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Folding ASCII letters never changes the length, and equal sizes make b[i] valid in the loop.
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that c >> 4 stays within 0..15 as an index into kHex: 0xAF gives "af".
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

}  // namespace qv::base
