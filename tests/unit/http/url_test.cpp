// Request-target splitting, percent decoding, query parsing, and the
// ordered header list.
#include "http/url.h"

#include <gtest/gtest.h>

#include "http/headers.h"

namespace qv::http {
namespace {

// Table rows run request targets through ParseTarget, and the later tests feed literal text to the
// query, escaping and header helpers. A refused target or broken escape yields an empty optional,
// so callers test the result before reading it. ParseTarget returns the path both as sent and
// decoded, but hands the query over undecoded; ParseQuery then decodes names and values.
TEST(HttpUrlTest, ParseTarget) {
  struct Row {
    const char* name;
    const char* target;
    bool ok;
    const char* raw_path;
    const char* path;
    const char* query;
  };
  const Row rows[] = {
      {"origin form", "/a/b?x=1&y", true, "/a/b", "/a/b", "x=1&y"},
      {"decoded path", "/a%20b/c%2Fd", true, "/a%20b/c%2Fd", "/a b/c/d", ""},
      {"absolute form", "http://host:8080/p/q?z", true, "/p/q", "/p/q", "z"},
      {"absolute without path", "http://host", true, "/", "/", ""},
      {"absolute with only query", "http://host?a=1", true, "/", "/", "a=1"},
      {"fragment dropped", "/p#frag", true, "/p", "/p", ""},
      {"empty query after ?", "/p?", true, "/p", "/p", ""},
      {"asterisk", "*", false, "", "", ""},
      {"bad escape", "/a%G1", false, "", "", ""},
      {"empty", "", false, "", "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto t = ParseTarget(r.target);
    ASSERT_EQ(t.has_value(), r.ok);
    if (!t) continue;
    EXPECT_EQ(t->raw_path, r.raw_path);
    EXPECT_EQ(t->path, r.path);
    EXPECT_EQ(t->raw_query, r.query);
  }
}

TEST(HttpUrlTest, ParseQueryKeepsOrderAndSkipsBrokenPairs) {
  // Get returns the first match, so "empty" for the blank name also shows that the gap in "&&"
  // adds no pair. A piece without "=" counts as a name with an empty value.
  Values v = ParseQuery("a=1&b=&c&a=2&bad=%zz&semi=1;2&sp=x+y%20z&&=empty");
  EXPECT_EQ(v.Get("a"), "1");
  EXPECT_EQ(v.All("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(v.Get("b"), "");
  EXPECT_EQ(v.Get("c"), "");
  EXPECT_FALSE(v.Get("bad").has_value());
  EXPECT_FALSE(v.Get("semi").has_value());
  EXPECT_EQ(v.Get("sp"), "x y z");
  EXPECT_EQ(v.Get(""), "empty");
  EXPECT_FALSE(v.Get("zzz").has_value());
}

TEST(HttpUrlTest, EscapeRoundTrip) {
  std::string raw = "a b&c=d/é~";
  // The two UTF-8 bytes of é are escaped one by one, as %C3%A9.
  EXPECT_EQ(QueryEscape(raw), "a+b%26c%3Dd%2F%C3%A9~");
  EXPECT_EQ(PercentDecode(QueryEscape(raw), true), raw);
  // Plus means a blank only when the second argument is true; otherwise it stays a plus.
  EXPECT_EQ(PercentDecode("a+b", false), "a+b");
  EXPECT_FALSE(PercentDecode("%", false).has_value());
  EXPECT_FALSE(PercentDecode("%4", false).has_value());
}

TEST(HttpHeadersTest, CaseInsensitiveOrderedAndUnsplittable) {
  Headers h;
  h.Add("Set-Cookie", "a=1");
  h.Set("Content-Type", "text/plain");
  h.Add("set-cookie", "b=2");
  // CR and LF each become one blank, so the value cannot start a second header line.
  h.Set("X-Evil", "v\r\nInjected: yes");
  EXPECT_EQ(h.Value("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.Values("Set-Cookie").size(), 2u);
  EXPECT_EQ(h.Value("x-evil"), "v  Injected: yes");
  h.Set("SET-COOKIE", "c=3");  // replaces both, at the first one's place
  // Four entries shrink to three, because one Set took the place of both cookies.
  ASSERT_EQ(h.Entries().size(), 3u);
  EXPECT_EQ(h.Entries()[0].first, "Set-Cookie");
  EXPECT_EQ(h.Entries()[0].second, "c=3");
  EXPECT_EQ(h.Entries()[1].first, "Content-Type");
  h.Del("content-type");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_TRUE(HasToken("keep-alive, Upgrade", "upgrade"));
  EXPECT_FALSE(HasToken("keep-alive", "upgrade"));
}

}  // namespace
}  // namespace qv::http
