// Tests for the JSON writer rules and the depth-bounded reader.
#include "base/json.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::base {
namespace {

TEST(BaseJsonTest, DumpGoldenCases) {
  nlohmann::ordered_json rec;
  rec["code"] = "BAD_REQUEST";
  rec["message"] = "a <b> & c";
  rec["zeta"] = 1;
  rec["alpha"] = true;

  // Plain json sorts by byte value, so upper case comes first, then the underscore, then lower
  // case: Z is 0x5A, _ is 0x5F and a is 0x61.
  nlohmann::json map;
  map["zeta"] = 1;
  map["Zeta"] = 2;
  map["alpha"] = 3;
  map["_x"] = 4;

  nlohmann::ordered_json keys;
  keys["<k>&"] = "v";

  nlohmann::ordered_json ctrl;
  ctrl["s"] = "line\nnext\ttab\"quote\\back\x01";

  nlohmann::ordered_json seps;
  // The literal is split because a \x escape takes as many hex digits as follow: "\xA8b" would be
  // read as one escape. The three sequences are U+2028, U+2029 and U+202A; the first two must be
  // escaped and the third must pass through as raw bytes.
  seps["s"] =
      "a\xE2\x80\xA8"
      "b\xE2\x80\xA9"
      "c\xE2\x80\xAA";

  nlohmann::ordered_json nested;
  nested["list"] = nlohmann::ordered_json::array({1, "x<y", nullptr});
  // A braced list of pairs that start with a string becomes an object, and b stays ahead of a
  // because the type keeps insertion order.
  nested["obj"] = {{"b", 1}, {"a", 2}};

  struct Row {
    const char* name;
    std::string got;
    std::string want;
  } rows[] = {
      {"declaration order and escapes", DumpJSON(rec),
       R"({"code":"BAD_REQUEST","message":"a \u003cb\u003e \u0026 c","zeta":1,"alpha":true})"},
      {"sorted keys in byte order", DumpJSON(map), R"({"Zeta":2,"_x":4,"alpha":3,"zeta":1})"},
      {"escaped keys", DumpJSON(keys), R"({"\u003ck\u003e\u0026":"v"})"},
      {"control characters", DumpJSON(ctrl), R"({"s":"line\nnext\ttab\"quote\\back\u0001"})"},
      {"line separators", DumpJSON(seps), "{\"s\":\"a\\u2028b\\u2029c\xE2\x80\xAA\"}"},
      {"nested", DumpJSON(nested), R"({"list":[1,"x\u003cy",null],"obj":{"b":1,"a":2}})"},
      {"empty object", DumpJSON(nlohmann::ordered_json::object()), "{}"},
      {"null", DumpJSON(nlohmann::ordered_json()), "null"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.got, row.want);
  }
}

TEST(BaseJsonTest, InvalidUTF8IsReplacedNotThrown) {
  nlohmann::ordered_json rec;
  // 0xFF can't occur in UTF-8, and 0xC3 needs a continuation byte that "(" is not. Each bad byte
  // turns into one U+FFFD, and the "(" after it is kept. The key on the next line must be repaired
  // in the same way.
  rec["ua"] = std::string("bad\xFF\xC3(end");
  rec["\xFE"] = 1;
  std::string out;
  ASSERT_NO_THROW(out = DumpJSON(rec));
  EXPECT_EQ(out, "{\"ua\":\"bad\xEF\xBF\xBD\xEF\xBF\xBD(end\",\"\xEF\xBF\xBD\":1}");

  nlohmann::json plain = std::string("\x80");
  ASSERT_NO_THROW(out = DumpJSON(plain));
  EXPECT_EQ(out, "\"\xEF\xBF\xBD\"");
}

TEST(BaseJsonTest, ParseKeepsOrderAndValues) {
  std::string err;
  auto v = ParseJSON(R"({"z":1,"a":[true,null,"x"],"m":{"q":1.5}})", &err);
  ASSERT_TRUE(v.has_value()) << err;
  // Writing the value back shows that z still precedes a and m, which a key-sorting type would
  // have changed.
  EXPECT_EQ(DumpJSON(*v), R"({"z":1,"a":[true,null,"x"],"m":{"q":1.5}})");
}

TEST(BaseJsonTest, ParseRefusesBadInput) {
  const char* rows[] = {"",           "{",         "tru",     "[1,]",
                        "{\"a\":1,}", "{\"a\" 1}", "[1] [2]", "\"bad \xFF\"",
                        "nul",        "{'a':1}",   "// c\n1", "[1,2"};
  for (const char* text : rows) {
    SCOPED_TRACE(text);
    std::string err;
    auto v = ParseJSON(text, &err);
    EXPECT_FALSE(v.has_value());
    EXPECT_FALSE(err.empty());
    // The library starts its exception texts with a "json.exception" tag, which must not reach the
    // caller.
    EXPECT_EQ(err.find("json.exception"), std::string::npos) << err;
  }
  // Without an error out-parameter it still just fails.
  EXPECT_FALSE(ParseJSON("{").has_value());
}

TEST(BaseJsonTest, ParseReasonsNeverQuoteTheInput) {
  struct Row {
    const char* name;
    std::string text;
    std::string kept;  // a part of the parser's reason that stays
  };
  const std::string secret = "s3cr3t-passw0rd";
  // The library's message quotes what it last read and may go on with "; expected ...". The last
  // row puts that same phrase inside the input, so cutting the quote at its first apparent end
  // would leave part of the input behind.
  const Row rows[] = {
      {"garbage after the value", R"({"password":")" + secret + R"("} x)", "expected end of input"},
      {"cut in a string", R"({"password":")" + secret, "parse error at line 1"},
      {"bad literal", R"({"password":)" + secret + "}", "invalid literal"},
      {"quote inside", R"({"password":"it's'; expected x"} y)", "expected end of input"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string err;
    EXPECT_FALSE(ParseJSON(row.text, &err).has_value());
    EXPECT_EQ(err.find("s3cr3t"), std::string::npos) << err;
    EXPECT_EQ(err.find("it's"), std::string::npos) << err;
    EXPECT_EQ(err.find("last read"), std::string::npos) << err;
    EXPECT_NE(err.find(row.kept), std::string::npos) << err;
  }
}

TEST(BaseJsonTest, ParseRefusesDeepNestingWithoutCrash) {
  // Far above the default limit, and deep enough to exhaust the stack of code that recurses per
  // level. The unclosed row must also fail for its nesting, so the limit has to act before the end
  // of input is reached.
  const size_t kLevels = 100000;
  struct Row {
    const char* name;
    std::string text;
  } rows[] = {
      {"open arrays", std::string(kLevels, '[')},
      {"closed arrays", std::string(kLevels, '[') + std::string(kLevels, ']')},
      {"objects",
       [&] {
         // Builds {"a":{"a":...1}} with matching braces, so depth is the only ground for refusing
         // it.
         std::string s;
         for (size_t i = 0; i < kLevels; ++i) s += "{\"a\":";
         s += "1";
         s += std::string(kLevels, '}');
         return s;
       }()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string err;
    EXPECT_FALSE(ParseJSON(row.text, &err).has_value());
    EXPECT_NE(err.find("nesting"), std::string::npos) << err;
  }
}

TEST(BaseJsonTest, DepthLimitIsExact) {
  // For n = 2 this gives [[]], so n is exactly the depth. The default limit admits 512 levels and
  // refuses 513; a bare scalar has depth 0 and passes even a limit of 0.
  auto nest = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(ParseJSON(nest(512)).has_value());
  EXPECT_FALSE(ParseJSON(nest(513)).has_value());
  EXPECT_TRUE(ParseJSON(nest(3), nullptr, 3).has_value());
  EXPECT_FALSE(ParseJSON(nest(4), nullptr, 3).has_value());
  EXPECT_TRUE(ParseJSON("1", nullptr, 0).has_value());
}

TEST(BaseJsonTest, BracketsInsideStringsDoNotCount) {
  struct Row {
    const char* name;
    std::string text;
  } rows[] = {
      {"plain", "[\"" + std::string(1000, '[') + "\"]"},
      {"escaped quote", "[\"\\\"" + std::string(1000, '{') + "\"]"},
      {"escaped backslash then close", "[\"\\\\\",\"" + std::string(1000, '[') + "\"]"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string err;
    EXPECT_TRUE(ParseJSON(row.text, &err, 2).has_value()) << err;
  }
}

// A missing list and an empty one stay distinct: no value gives null, an empty vector gives [].
TEST(BaseJsonTest, ListOrNull) {
  auto id = [](int v) { return nlohmann::ordered_json(v); };
  EXPECT_EQ(DumpJSON(ListOrNull(std::optional<std::vector<int>>(), id)), "null");
  EXPECT_EQ(DumpJSON(ListOrNull(std::optional<std::vector<int>>(std::vector<int>{}), id)), "[]");
  EXPECT_EQ(DumpJSON(ListOrNull(std::optional<std::vector<int>>({1, 2}), id)), "[1,2]");
}

}  // namespace
}  // namespace qv::base
