// Tests for quoting, integer parsing, trimming, splitting and ASCII letter case.
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace qv::base {
namespace {

TEST(BaseTextTest, Quote) {
  struct Row {
    const char* name;
    // A std::string can hold the zero byte in the control row, which is why that row passes its
    // length explicitly. The invalid-byte row splits its literal because a hex escape would
    // otherwise swallow the b that follows.
    std::string in;
    std::string want;
  } rows[] = {
      {"empty", "", R"("")"},
      {"plain", "pm2", R"("pm2")"},
      {"quote", "a\"b", R"("a\"b")"},
      {"backslash", "a\\b", R"("a\\b")"},
      {"common escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other control", std::string("\x01\x1f\x00", 3), R"("\x01\x1f\x00")"},
      {"delete", "\x7f", R"("\x7f")"},
      {"shell text", "$(x); rm -rf / `id`", R"("$(x); rm -rf / `id`")"},
      {"printable UTF-8", "h\xC3\xA9llo \xE4\xB8\x96 \xF0\x9F\x98\x80",
       "\"h\xC3\xA9llo \xE4\xB8\x96 \xF0\x9F\x98\x80\""},
      {"combining mark", "e\xCC\x81", "\"e\xCC\x81\""},
      {"invalid byte",
       "a\xFF"
       "b",
       R"("a\xffb")"},
      {"lone continuation", "\x80", R"("\x80")"},
      {"truncated sequence", "\xE2\x82", R"("\xe2\x82")"},
      {"overlong form", "\xC0\xAF", R"("\xc0\xaf")"},
      {"encoded surrogate", "\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"C1 control", "\xC2\x85", R"("\u0085")"},
      {"no-break space", "\xC2\xA0", R"("\u00a0")"},
      {"soft hyphen", "\xC2\xAD", R"("\u00ad")"},
      {"zero width space", "\xE2\x80\x8B", R"("\u200b")"},
      {"line separator", "\xE2\x80\xA8", R"("\u2028")"},
      {"byte order mark", "\xEF\xBB\xBF", R"("\ufeff")"},
      {"private use", "\xEE\x80\x80", R"("\ue000")"},
      {"private use plane 15", "\xF3\xB0\x80\x80", R"("\U000f0000")"},
      {"unassigned", "\xCD\xB8", R"("\u0378")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Quote(row.in), row.want);
  }
}

// The whole input must be one optional sign followed by decimal digits; leading zeros do not
// switch to octal. The smallest value has a magnitude one above INT64_MAX, so a parser that reads
// the digits as a positive int64_t and negates afterwards would overflow on it.
TEST(BaseTextTest, ParseInt) {
  struct Row {
    const char* in;
    // The optional keeps a parsed zero, as from "-0", apart from a refusal.
    std::optional<int64_t> want;
  } rows[] = {
      {"0", 0},
      {"5", 5},
      {"+5", 5},
      {"-5", -5},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1\n", std::nullopt},
      {"+-1", std::nullopt},
      {"-+1", std::nullopt},
      {"++1", std::nullopt},
      {"--1", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"\xD9\xA1", std::nullopt},  // Arabic-Indic digit one
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(ParseInt(row.in), row.want);
  }
}

// A minus sign is refused even before zero, while a single plus is allowed. One past UINT64_MAX
// must be refused instead of wrapping round to 0.
TEST(BaseTextTest, ParseUint) {
  struct Row {
    const char* in;
    std::optional<uint64_t> want;
  } rows[] = {
      {"0", 0},
      {"+5", 5},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"-5", std::nullopt},
      {"-0", std::nullopt},
      {"++5", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {" 5", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(ParseUint(row.in), row.want);
  }
}

// Blanks inside the text survive, and input made only of blanks shrinks to nothing.
TEST(BaseTextTest, TrimSpace) {
  struct Row {
    const char* in;
    const char* want;
  } rows[] = {
      {"", ""},           {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"}, {"\na\r\n", "a"},
      {"x", "x"},         {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // only ASCII white space
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(TrimSpace(row.in), row.want);
  }
}

// The second argument is a set of bytes in no particular order, not a prefix to match. Each end is
// cut until a byte outside the set appears, so "xxaxx" with "x" leaves "a", or "axx" when only the
// left is cut. An empty set removes nothing.
TEST(BaseTextTest, TrimAndTrimLeft) {
  struct Row {
    const char* in;
    const char* cut;
    const char* want_trim;
    const char* want_left;
  } rows[] = {
      {"", " \t", "", ""},
      {" \t ", " \t", "", ""},
      {" \ta b\t ", " \t", "a b", "a b\t "},
      {"\r\na\r\n", " \t\r\n", "a", "a\r\n"},
      // Only the bytes given: vertical tab and form feed stay unless named.
      {"\va\f", " \t\r\n", "\va\f", "\va\f"},
      {"xxaxx", "x", "a", "axx"},
      {" a ", "", " a ", " a "},
  };
  for (const auto& row : rows) {
    // Quoting both values makes tabs and line ends readable in a failure message.
    SCOPED_TRACE(Quote(row.in) + " cut " + Quote(row.cut));
    EXPECT_EQ(Trim(row.in, row.cut), row.want_trim);
    EXPECT_EQ(TrimLeft(row.in, row.cut), row.want_left);
  }
}

// A run of blanks counts as one break and blanks at the ends add no field, so empty fields do not
// appear here, unlike in Split. With no blanks given, the whole input is one field.
TEST(BaseTextTest, SplitFields) {
  using V = std::vector<std::string_view>;
  struct Row {
    const char* in;
    const char* blanks;
    V want;
  } rows[] = {
      {"", " \t", V{}},
      {" \t ", " \t", V{}},
      {"a", " \t", V{"a"}},
      {"  text/html\thtml  htm ", " \t", V{"text/html", "html", "htm"}},
      {"a\r b", " \t", V{"a\r", "b"}},  // only the blanks given cut
      {"a b", "", V{"a b"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(Quote(row.in));
    EXPECT_EQ(SplitFields(row.in, row.blanks), row.want);
  }
}

// Upper and lower case ASCII letters differ only in the bit 0x20, but so do "[" (0x5B) and "{"
// (0x7B), and "@" (0x40) and "`" (0x60). Ignoring that bit without first checking for a letter
// would make those pairs equal.
TEST(BaseTextTest, EqualFold) {
  struct Row {
    const char* name;
    const char* a;
    const char* b;
    bool want;
  } rows[] = {
      {"empty", "", "", true},
      {"letters in other case", "Content-Type", "content-TYPE", true},
      {"other letter", "abc", "abd", false},
      {"other length", "abc", "ab", false},
      {"non-ASCII letters compare as bytes", "\xC3\x89", "\xC3\xA9", false},
      {"case bit on a non-letter", "[", "{", false},
      {"case bit below the letters", "@", "`", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(EqualFold(row.a, row.b), row.want);
    // The swapped call checks symmetry and also puts the shorter text first in the length row.
    EXPECT_EQ(EqualFold(row.b, row.a), row.want);
  }
}

// Empty pieces are kept, so text with two separators gives three pieces and empty input gives one
// empty piece. Matching runs left to right without overlap: in "a:::b" the first two colons are
// the separator and the third stays with b. An empty separator leaves the input whole.
TEST(BaseTextTest, Split) {
  using V = std::vector<std::string>;
  struct Row {
    const char* in;
    const char* sep;
    V want;
  } rows[] = {
      {"", ",", V{""}},
      {"a", ",", V{"a"}},
      {"a,b,,c", ",", V{"a", "b", "", "c"}},
      {",a,", ",", V{"", "a", ""}},
      {"a::b::", "::", V{"a", "b", ""}},
      {"a:::b", "::", V{"a", ":b"}},
      {"abc", "", V{"abc"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.in) + " / " + row.sep);
    EXPECT_EQ(Split(row.in, row.sep), row.want);
  }
}

TEST(BaseTextTest, ToLowerAndHexEncode) {
  // The two bytes after the digits encode a capital letter outside ASCII and must pass through
  // unchanged.
  EXPECT_EQ(ToLower("MiXeD 123 \xC3\x89"), "mixed 123 \xC3\x89");
  // The explicit length is needed because the data begins with a zero byte, which would end a C
  // string at once.
  EXPECT_EQ(HexEncode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(HexEncode(""), "");
}

}  // namespace
}  // namespace qv::base
