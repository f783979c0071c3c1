// Set-Cookie text for setting and clearing, and Cookie header parsing.
#include "http/cookie.h"

#include <gtest/gtest.h>

#include "http/engine.h"

namespace qv::http {
namespace {

TEST(HttpCookieTest, SetCookieAttributeText) {
  struct Row {
    const char* name;
    Cookie cookie;
    const char* want;
  };
  const Row rows[] = {
      {"all attributes",
       {"quorvelane_session", "tok", "/", "panel.example", 86400, true, true, SameSite::kStrict},
       "quorvelane_session=tok; Path=/; Domain=panel.example; Max-Age=86400; HttpOnly; Secure; "
       "SameSite=Strict"},
      {"script-readable lax",
       {"csrf_token", "ab12", "/", "", 3600, true, false, SameSite::kLax},
       "csrf_token=ab12; Path=/; Max-Age=3600; Secure; SameSite=Lax"},
      {"none", {"x", "1", "", "", 0, true, false, SameSite::kNone}, "x=1; Secure; SameSite=None"},
      {"clear",
       {"oauth2_state", "", "/", "", -1, false, true, SameSite::kDefault},
       "oauth2_state=; Path=/; Max-Age=0; HttpOnly"},
      {"leading dot of the domain dropped",
       {"d", "v", "", ".example.org", 0, false, false},
       "d=v; Domain=example.org"},
      {"blank in value is quoted", {"q", "a b", "", "", 0, false, false}, "q=\"a b\""},
      {"forbidden value bytes dropped", {"q", "a;b\"c\r\n", "", "", 0, false, false}, "q=abc"},
      {"attribute injection dropped",
       {"p", "v", "/x; Domain=evil", "", 0, false, false},
       "p=v; Path=/x Domain=evil"},
      {"invalid name", {"bad name", "v", "", "", 0, false, false}, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(FormatSetCookie(r.cookie), r.want);
  }
}

TEST(HttpCookieTest, ContextSetAndClearCookie) {
  Engine e;
  e.GET("/c", [](Context& c) {
    Cookie csrf;
    csrf.name = "csrf_token";
    csrf.value = "v=1&2";
    csrf.max_age = 3600;
    csrf.secure = true;
    csrf.same_site = SameSite::kStrict;
    c.SetCookie(csrf);
    c.ClearCookie("quorvelane_session", "/", "", true, true, SameSite::kStrict);
    c.Status(200);
  });
  Request req;
  // From a std::string: GCC 12 at -O3 wrongly calls the literal's copy maybe-uninitialized.
  req.target = std::string("/c");
  Response r = e.Handle(req);
  auto cookies = r.headers.Values("Set-Cookie");
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[0], "csrf_token=v%3D1%262; Path=/; Max-Age=3600; Secure; SameSite=Strict");
  EXPECT_EQ(cookies[1],
            "quorvelane_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
}

TEST(HttpCookieTest, ParseCookieHeader) {
  auto got = ParseCookieHeader(" a=1; b=\"two\";bad name=x; c=; =nameless; d=x=y ;noequals");
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", "two"}, {"c", ""}, {"d", "x=y"}};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace qv::http
