// The double-submit CSRF check behind the session gate, and the token route.
#include "api/middleware/csrf.h"

#include <gtest/gtest.h>

#include <regex>

#include "../../db/db_test_util.h"
#include "../../test_support.h"
#include "../api_test_util.h"
#include "api/auth/session_token.h"
#include "api/middleware/auth_middleware.h"

namespace qv::api {
namespace {

using namespace qv::api::testing;

// Drives requests through an in-memory engine whose /api/auth group runs the session gate first
// and the CSRF check second. Setup signs in once through a /login route and keeps the real session
// token, which the table then sends as a bearer token or as a cookie to see which requests still
// need a matching X-CSRF-Token header. Refusals are checked twice, in the answer and in the
// captured log. The remaining tests need no session: they look at the token route's cookie and at
// the environment switch, setting the variable anew for each pass.
class ApiMiddlewareCSRFTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The user row goes in before /login runs, because the token is made for user id 2 against
    // this same database.
    ASSERT_TRUE(
        db_.db().Exec("INSERT INTO users (id, username, role) VALUES (2, 'alice', 'user')"));
    // createStandardJWT takes a request context, so the token is made inside a route. If it fails,
    // token_ stays empty and the assertion at the end of setup stops the test.
    engine_.GET("/login", [this](http::Context& c) {
      auto t = createStandardJWT(key_, &db_.db(), 2, c);
      if (t) token_ = *t;
    });
    // The gate and the CSRF check get the same key that signs the token; with different keys a
    // valid bearer row could not reach 200.
    auto auth =
        engine_.Group("/api/auth", {AuthMiddleware(Deps{.db = &db_.db(), .session_key = &key_}),
                                    CSRFMiddleware(Deps{.session_key = &key_})});
    auto ok = [](http::Context& c) { c.String(200, "done"); };
    // One handler serves all five methods, so any difference in status between rows comes from the
    // middleware and not from the route.
    for (const char* m : {"GET", "POST", "PUT", "DELETE", "PATCH"}) auth.Handle(m, "/thing", {ok});
    engine_.Handle(Req("GET", "/login"));
    ASSERT_FALSE(token_.empty());
  }

  // The key and the database are declared before the engine, whose middleware and /login route
  // hold pointers to them. Members are destroyed in reverse order, so the engine goes first.
  SessionKey key_ = TestKey();
  db::testing::MigratedDB db_;
  http::Engine engine_;
  std::string token_;
};

TEST_F(ApiMiddlewareCSRFTest, Matrix) {
  // The capture has to exist before the first request, since the warnings are counted after the
  // loop.
  qv::testing::LogCapture logs;
  const std::string csrf(64, 'a');
  const std::string session = "quorvelane_session=" + token_;
  const std::string both = session + "; csrf_token=" + csrf;
  struct Row {
    std::string name;
    std::string method;
    std::vector<http::Headers::Entry> headers;
    int status;
  };
  // A valid bearer token passes without the header, but a broken one next to a session cookie
  // falls back to the cookie rule and is refused. Header and cookie must match in full: 63 letters
  // plus "b" fails on the last byte, and 63 letters alone fails on length. Two empty values are
  // equal and still refused, so equality is not enough.
  const std::vector<Row> rows = {
      {"valid bearer, no header", "POST", {{"Authorization", "Bearer " + token_}}, 200},
      {"valid bearer, blanks around",
       "DELETE",
       {{"Authorization", " Bearer  " + token_ + " "}},
       200},
      {"invalid bearer, session cookie, no header",
       "POST",
       {{"Authorization", "Bearer junk"}, {"Cookie", both}},
       403},
      {"lower-case bearer is no bearer",
       "POST",
       {{"Authorization", "bearer " + token_}, {"Cookie", both}},
       403},
      {"cookie, no header", "POST", {{"Cookie", both}}, 403},
      {"cookie, header equals cookie", "POST", {{"Cookie", both}, {"X-CSRF-Token", csrf}}, 200},
      {"PUT, header equals cookie", "PUT", {{"Cookie", both}, {"X-CSRF-Token", csrf}}, 200},
      {"DELETE, no header", "DELETE", {{"Cookie", both}}, 403},
      {"header differs by one byte",
       "POST",
       {{"Cookie", both}, {"X-CSRF-Token", std::string(63, 'a') + "b"}},
       403},
      {"header prefix of cookie",
       "POST",
       {{"Cookie", both}, {"X-CSRF-Token", std::string(63, 'a')}},
       403},
      {"header without csrf cookie", "POST", {{"Cookie", session}, {"X-CSRF-Token", csrf}}, 403},
      {"empty header and empty cookie",
       "POST",
       {{"Cookie", session + "; csrf_token="}, {"X-CSRF-Token", ""}},
       403},
      {"GET needs no header", "GET", {{"Cookie", session}}, 200},
      {"PATCH is not checked", "PATCH", {{"Cookie", session}}, 200},
  };
  // Counts the 403 answers actually seen. With the table as it stands, 8 of the 14 rows are
  // refused.
  size_t refusals = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = engine_.Handle(Req(row.method, "/api/auth/thing", row.headers, "192.0.2.1"));
    EXPECT_EQ(r.status, row.status) << r.BodyText();
    if (row.status == 403) {
      ++refusals;
      EXPECT_EQ(r.BodyText(), R"({"error":"Invalid CSRF token"})");
    }
  }
  auto warns = logs.WithMsg("CSRF validation failed");
  // Each refusal must log exactly one warning and an accepted request none. This is an ASSERT
  // because the lines below index the first record.
  ASSERT_EQ(warns.size(), refusals);
  // The first record belongs to the first refused row, the POST with the invalid bearer. Putting a
  // refused row with another method ahead of it would change the expected method.
  EXPECT_EQ(warns[0]["level"], "WARN");
  EXPECT_EQ(warns[0]["method"], "POST");
  EXPECT_EQ(warns[0]["path"], "/api/auth/thing");
  EXPECT_EQ(warns[0]["ip"], "192.0.2.1");
}

TEST(ApiMiddlewareCSRFTokenTest, IssueSetsScriptReadableCookie) {
  // An unset variable keeps the Secure attribute, while "False" removes it, capital letter
  // included.
  for (std::optional<std::string> secure :
       {std::optional<std::string>(), std::optional<std::string>("False")}) {
    SCOPED_TRACE(secure.value_or("<unset>"));
    ScopedEnv env("COOKIE_SECURE", secure);
    http::Engine e;
    e.GET("/api/public/csrf-token", issueCSRFToken);
    auto r = e.Handle(Req("GET", "/api/public/csrf-token"));
    EXPECT_EQ(r.status, 200);
    auto body = BodyJSON(r);
    ASSERT_TRUE(body.is_object() && body.size() == 1 && body["csrf_token"].is_string());
    const std::string token = body["csrf_token"];
    // regex_match has to match the whole string, so this demands exactly 64 lower-case hex digits,
    // which is 32 bytes.
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
    // The full string is compared, so the attributes and their order are fixed. HttpOnly is absent
    // because a script must read the cookie to copy its value into the request header.
    EXPECT_EQ(r.headers.Value("Set-Cookie"), "csrf_token=" + token + "; Path=/; Max-Age=3600" +
                                                 (secure ? "" : "; Secure") + "; SameSite=Strict");
    // A second fetch gives a new token.
    EXPECT_NE(BodyJSON(e.Handle(Req("GET", "/api/public/csrf-token")))["csrf_token"], token);
  }
}

// The check is switched off by the word "true" in either case shown. "1", "yes" and a value with a
// leading blank leave it on, so the value is not trimmed.
TEST(ApiMiddlewareCSRFTokenTest, DisabledOnlyForTrue) {
  struct Row {
    std::optional<std::string> value;
    bool disabled;
  };
  for (const auto& row : std::vector<Row>{{std::nullopt, false},
                                          {"true", true},
                                          {"TRUE", true},
                                          {"1", false},
                                          {"yes", false},
                                          {" true", false}}) {
    SCOPED_TRACE(row.value.value_or("<unset>"));
    ScopedEnv env("CSRF_DISABLED", row.value);
    EXPECT_EQ(CSRFDisabled(), row.disabled);
  }
}

}  // namespace
}  // namespace qv::api
