// Tests for reading media-type values: types, parameters, quoted strings with their escapes,
// RFC 2231 extended values and the values that fail as a whole.
#include "http/media_type.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace qv::http {
namespace {

// The type and the parameter keys come back in lower case while values keep theirs, so a and A in
// one value collide as the same key. An extended f* is stored under plain f, and the map shows no
// trace of which form won.
TEST(HttpMediaTypeTest, ParseMediaType) {
  using P = std::map<std::string, std::string>;
  struct Row {
    const char* name;
    std::string in;
    std::optional<MediaType> want;  // nullopt: the value fails
  } rows[] = {
      {"type alone", "text/html", MediaType{"text/html", {}}},
      {"case and blanks", " Multipart/Form-Data ;  BOUNDARY = abc ",
       MediaType{"multipart/form-data", P{{"boundary", "abc"}}}},
      {"disposition", "form-data; name=f", MediaType{"form-data", P{{"name", "f"}}}},
      {"trailing semicolon", "x; a=b;", MediaType{"x", P{{"a", "b"}}}},
      {"quoted with specials", "x; a=\"a b:c?d\"", MediaType{"x", P{{"a", "a b:c?d"}}}},
      {"escaped quote", "x; a=\"q\\\"u\"", MediaType{"x", P{{"a", "q\"u"}}}},
      {"backslash before a letter stays", "x; f=\"C:\\dir\\a.txt\"",
       MediaType{"x", P{{"f", "C:\\dir\\a.txt"}}}},
      {"extended value wins", "x; f=\"plain\"; f*=UTF-8''%E2%82%AC%20rates",
       MediaType{"x", P{{"f", "\xE2\x82\xAC rates"}}}},
      {"extended value wins whatever the order", "x; f*=UTF-8'en'a%20b; f=plain",
       MediaType{"x", P{{"f", "a b"}}}},
      {"unknown charset keeps the plain value", "x; f=plain; f*=latin1''%E9",
       MediaType{"x", P{{"f", "plain"}}}},
      {"undecodable extended value is left out", "x; f*=UTF-8''%zz", MediaType{"x", P{}}},
      {"empty", "", std::nullopt},
      {"no subtype", "text/", std::nullopt},
      {"no type", "/html", std::nullopt},
      {"two slashes", "a/b/c", std::nullopt},
      {"key given twice", "x; a=b; A=c", std::nullopt},
      {"key without value", "x; a", std::nullopt},
      {"empty value", "x; a=", std::nullopt},
      {"unterminated quote", "x; a=\"open", std::nullopt},
      {"line break in a quote", "x; a=\"line\r\nbreak\"", std::nullopt},
      {"stray text after a value", "x; a=b junk", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ParseMediaType(row.in);
    // Both sides are dereferenced further down, so a disagreement about success has to stop here.
    // The assertion leaves the whole test, and rows after a failing one are not run.
    ASSERT_EQ(got.has_value(), row.want.has_value());
    // A value that was meant to fail and did has no type or parameters to compare.
    if (!got) continue;
    EXPECT_EQ(got->type, row.want->type);
    EXPECT_EQ(got->params, row.want->params);
  }
}

TEST(HttpMediaTypeTest, TokenCharacters) {
  // The string wrapper leaves out the literal's closing NUL, which a loop over the bare array
  // would also visit.
  for (char c : std::string("az09!#$%&'*+-.^_`|~")) {
    SCOPED_TRACE(std::string(1, c));
    EXPECT_TRUE(IsTokenChar(c));
  }
  // The last two are DEL and 0x80, the first byte past ASCII, which is negative where char is
  // signed.
  for (char c : std::string(" \t()<>@,;:\\\"/[]?=\x7f\x80")) {
    // Going through unsigned char traces 0x80 as 128 even where char is signed.
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c)));
    EXPECT_FALSE(IsTokenChar(c));
  }
}

}  // namespace
}  // namespace qv::http
