// The session gate and the administrator gate through Engine::Handle with a real SQLite file:
// where the token is taken from, revocation, deleted and demoted users, the client binding, bad
// claims in correctly signed tokens, and a missing signing key.
#include "api/middleware/auth_middleware.h"

#include <gtest/gtest.h>

#include "../../db/db_test_util.h"
#include "../../test_support.h"
#include "../api_test_util.h"
#include "api/auth/session_cookie.h"
#include "api/auth/session_token.h"
#include "api/middleware/client_fingerprint.h"
#include "base/clock.h"
#include "db/session_store.h"

namespace qv::api {
namespace {

using namespace qv::api::testing;

// Sends complete requests through the session and administrator middleware and compares status and
// JSON body. The fixture owns the signing key, a migrated database with an administrator (id 1)
// and a plain user (id 2), and a session store. The middleware gets pointers to all three, so a
// test can replace the key or change a row between two requests and the next one is judged by the
// new state. Login obtains a real token through the engine, Get presents it with chosen headers
// and address, and the whoami routes report the identity found in the context.
constexpr std::string_view kUA = "Mozilla/5.0 (X11; Linux x86_64)";

class ApiAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.db()
                    .Exec("INSERT INTO users (id, username, role) VALUES (1, 'root', 'admin'), "
                          "(2, 'alice', 'user')")
                    .has_value());
    // Issues a token for any id without asking for credentials, and sits outside the guarded
    // groups. It runs as a route because the token is bound to the client of the request, which is
    // taken from the context.
    engine_.GET("/login/:id", [this](http::Context& c) {
      auto token = createStandardJWT(key_, &db_.db(), std::stoll(c.Param("id")), c);
      // A signing error, such as an empty key, becomes a plain 500 that a test can observe.
      if (!token) return c.String(500, token.error().message);
      setSessionCookie(c, *token);
      c.String(200, *token);
    });
    auto whoami = [](http::Context& c) {
      // The fallbacks -1 and "" match no seeded user, so an identity missing from the context
      // cannot pass for a real one.
      c.JSON(200, nlohmann::ordered_json{{"user_id", c.GetInt64(kUserIDKey).value_or(-1)},
                                         {"user_role", c.GetString(kUserRoleKey).value_or("")}});
    };
    // Holds addresses of fixture members, not copies, so assigning to key_ later also changes the
    // key that the mounted middleware uses.
    const Deps deps{.db = &db_.db(), .sessions = &sessions_, .session_key = &key_};
    auto auth = engine_.Group("/api/auth", {AuthMiddleware(deps)});
    auth.GET("/whoami", whoami);
    // The order is required: AdminOnly judges the role that AuthMiddleware puts into the context,
    // and without one it answers 403.
    auto admin = engine_.Group("/api/admin", {AuthMiddleware(deps), AdminOnly()});
    admin.GET("/whoami", whoami);
  }

  // Login issues a token for `user_id` from the given client.
  std::string Login(int64_t user_id, std::string ip = "192.0.2.1",
                    std::string ua = std::string(kUA),
                    std::vector<http::Headers::Entry> extra = {}) {
    extra.emplace_back("User-Agent", ua);
    auto r = engine_.Handle(Req("GET", "/login/" + std::to_string(user_id), extra, ip));
    // EXPECT and not ASSERT, because a fatal assertion can be used only in a function that returns
    // void.
    EXPECT_EQ(r.status, 200) << r.BodyText();
    return r.BodyText();
  }

  // Defaults to the same address and user agent as Login, so a token passes the client binding
  // unless a test changes one of them on purpose.
  http::Response Get(std::string path, std::vector<http::Headers::Entry> headers,
                     std::string ip = "192.0.2.1") {
    bool has_ua = false;
    // Header names are compared without regard to case. The default agent is added only if the
    // caller gave none, so a request does not carry two.
    for (auto& [k, v] : headers) has_ua |= http::EqualFold(k, "User-Agent");
    if (!has_ua) headers.emplace_back("User-Agent", std::string(kUA));
    return engine_.Handle(Req("GET", std::move(path), std::move(headers), std::move(ip)));
  }

  static http::Headers::Entry Bearer(std::string_view token) {
    return {"Authorization", "Bearer " + std::string(token)};
  }
  static http::Headers::Entry SessionCookie(std::string_view token) {
    return {"Cookie", "quorvelane_session=" + std::string(token)};
  }

  SessionKey key_ = TestKey();
  db::testing::MigratedDB db_;
  db::SessionStore sessions_{nullptr};  // memory only
  // Declared last and so destroyed first, while the key, database and store that its handlers
  // point to still exist.
  http::Engine engine_;
};

TEST_F(ApiAuthTest, TokenFromBearerOrCookieSetsIdentity) {
  const std::string token = Login(2);
  struct Row {
    std::string name;
    std::vector<http::Headers::Entry> headers;
    int status;
  };
  // A bearer token that is empty or invalid does not end the request: the cookie is tried next.
  // The scheme is matched with exact case, so "bearer" counts as no bearer token, giving 401 alone
  // and 200 with a valid cookie.
  const std::vector<Row> rows = {
      {"bearer", {Bearer(token)}, 200},
      {"bearer with blanks around", {{"Authorization", "  Bearer   " + token + "  "}}, 200},
      {"cookie", {SessionCookie(token)}, 200},
      {"cookie among others", {{"Cookie", "a=1; quorvelane_session=" + token + "; b=2"}}, 200},
      {"invalid bearer, valid cookie", {Bearer("garbage"), SessionCookie(token)}, 200},
      {"empty bearer, valid cookie", {{"Authorization", "Bearer "}, SessionCookie(token)}, 200},
      {"lower-case scheme alone", {{"Authorization", "bearer " + token}}, 401},
      {"lower-case scheme, cookie decides",
       {{"Authorization", "bearer " + token}, SessionCookie(token)},
       200},
      {"another scheme", {{"Authorization", "Token " + token}}, 401},
      {"nothing", {}, 401},
      {"garbage cookie", {SessionCookie("x.y.z")}, 401},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = Get("/api/auth/whoami", row.headers);
    EXPECT_EQ(r.status, row.status);
    if (row.status == 200) {
      EXPECT_EQ(BodyJSON(r), (nlohmann::json{{"user_id", 2}, {"user_role", "user"}}));
    } else {
      EXPECT_EQ(BodyJSON(r), Envelope("UNAUTHORIZED", "Unauthorized"));
    }
  }
}

TEST_F(ApiAuthTest, RevokedTokenIsExpiredSessionUntilItsExpiry) {
  base::FakeClock clock;
  // The key takes its time from the fake clock, so expiry can be reached without waiting. It is
  // replaced before Login, so that the token is issued and checked on the same clock.
  key_ = SessionKey(std::string(kTestSecret), clock);
  const std::string token = Login(2);
  // Revocation works on the claims of a validated token, not on its text.
  auto claims = validateSessionToken(key_, token);
  ASSERT_TRUE(claims.has_value());
  ASSERT_TRUE(revokeSessionToken(key_, &sessions_, *claims));

  auto r = Get("/api/auth/whoami", {Bearer(token)});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(BodyJSON(r), Envelope("SESSION_EXPIRED", "Session revoked"));

  // Another token of the same user is unaffected.
  EXPECT_EQ(Get("/api/auth/whoami", {Bearer(Login(2))}).status, 200);

  // 900 seconds are enough to expire the token. Validation then fails before the revocation is
  // considered, so the code changes from SESSION_EXPIRED to the general UNAUTHORIZED.
  clock.Advance(std::chrono::seconds(900));
  r = Get("/api/auth/whoami", {Bearer(token)});
  EXPECT_EQ(BodyJSON(r), Envelope("UNAUTHORIZED", "Unauthorized")) << "expired, not revoked";
  key_ = TestKey();  // the clock goes out of scope
}

TEST_F(ApiAuthTest, DeletedUserIsRefusedAndDemotedUserLosesAdmin) {
  const std::string admin = Login(1);
  auto r = Get("/api/admin/whoami", {Bearer(admin)});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(BodyJSON(r), (nlohmann::json{{"user_id", 1}, {"user_role", "admin"}}));

  const std::string user = Login(2);
  r = Get("/api/admin/whoami", {Bearer(user)});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(BodyJSON(r), Envelope("FORBIDDEN", "Admin access required"));

  // The token is not reissued. The role is looked up in the database for each request, so the same
  // token that gave 200 above now gives 403.
  ASSERT_TRUE(db_.db().Exec("UPDATE users SET role = 'user' WHERE id = 1").has_value());
  r = Get("/api/admin/whoami", {Bearer(admin)});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(BodyJSON(r), Envelope("FORBIDDEN", "Admin access required"));
  // Losing the role does not end the session: routes without the administrator gate still answer.
  EXPECT_EQ(Get("/api/auth/whoami", {Bearer(admin)}).status, 200);

  // A NULL role is not taken as an empty role: the session gate itself refuses the user with 401.
  ASSERT_TRUE(db_.db().Exec("UPDATE users SET role = NULL WHERE id = 1").has_value());
  EXPECT_EQ(BodyJSON(Get("/api/auth/whoami", {Bearer(admin)})),
            Envelope("UNAUTHORIZED", "Unauthorized"));

  // A correctly signed, unexpired token is not enough; its user must still exist.
  ASSERT_TRUE(db_.db().Exec("DELETE FROM users WHERE id = 2").has_value());
  r = Get("/api/auth/whoami", {Bearer(user)});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(BodyJSON(r), Envelope("UNAUTHORIZED", "Unauthorized"));

  // A broken database refuses as well.
  ASSERT_TRUE(db_.db().Exec("ALTER TABLE users RENAME TO users_gone").has_value());
  EXPECT_EQ(BodyJSON(Get("/api/auth/whoami", {Bearer(admin)})),
            Envelope("UNAUTHORIZED", "Unauthorized"));
}

TEST_F(ApiAuthTest, AdminOnlyAloneRefusesAnythingButTheAdminText) {
  struct Row {
    std::string name;
    std::function<void(http::Context&)> set;
    int status;
  };
  // The role must be exactly "admin": a different case, another role, a missing value or a number
  // in its place all give 403.
  const std::vector<Row> rows = {
      {"no role", [](http::Context&) {}, 403},
      {"admin", [](http::Context& c) { c.Set("user_role", std::string("admin")); }, 200},
      {"Admin", [](http::Context& c) { c.Set("user_role", std::string("Admin")); }, 403},
      {"user", [](http::Context& c) { c.Set("user_role", std::string("user")); }, 403},
      {"not text", [](http::Context& c) { c.Set("user_role", 1); }, 403},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    http::Engine e;
    // The row's function runs as the first handler in place of AuthMiddleware, so the gate can be
    // given values that the session middleware would not produce.
    e.GET("/x", row.set, AdminOnly(), [](http::Context& c) { c.String(200, "in"); });
    EXPECT_EQ(e.Handle(Req("GET", "/x")).status, row.status);
  }
}

TEST_F(ApiAuthTest, TokenIsBoundToTheClient) {
  qv::testing::LogCapture logs;
  // Binds the token to this address and agent. The rows below change one of the two at a time, so
  // each is shown to matter by itself.
  const std::string token = Login(2, "198.51.100.7", "agent-A");
  struct Row {
    std::string name;
    std::string ip;
    std::string ua;
    std::vector<http::Headers::Entry> extra;
    bool hijacked;
  };
  // The forwarding header in the last row is ignored because the request comes straight from an
  // outside address and not from the local proxy.
  const std::vector<Row> rows = {
      {"same client", "198.51.100.7", "agent-A", {}, false},
      {"other user agent", "198.51.100.7", "agent-B", {}, true},
      {"other address", "198.51.100.8", "agent-A", {}, true},
      {"forged forwarding from outside is ignored",
       "198.51.100.7",
       "agent-A",
       {{"X-Forwarded-For", "10.9.9.9"}},
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto extra = row.extra;
    extra.push_back(Bearer(token));
    // Given explicitly, which keeps Get from adding its default agent; that one would not match
    // the token.
    extra.emplace_back("User-Agent", row.ua);
    auto r = Get("/api/auth/whoami", extra, row.ip);
    if (row.hijacked) {
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(BodyJSON(r), Envelope("SESSION_HIJACKED", "Session bound to a different client"));
    } else {
      EXPECT_EQ(r.status, 200);
    }
  }
  auto warns = logs.WithMsg("session fingerprint mismatch");
  // One warning for each mismatch and none for the two accepted requests. They follow the row
  // order: first the other agent, then the other address.
  ASSERT_EQ(warns.size(), 2u);
  // Segment 1 of the token is its payload, where "cfp" holds the fingerprint stored at login. The
  // log shows only the first 8 characters of each fingerprint.
  const std::string expected = Segment(token, 1)["cfp"].get<std::string>().substr(0, 8);
  EXPECT_EQ(warns[0]["level"], "WARN");
  EXPECT_EQ(warns[0]["user_id"], 2);
  EXPECT_EQ(warns[0]["expected"], expected);
  EXPECT_EQ(warns[0]["got"], fingerprintOf("198.51.100.7", "agent-B").substr(0, 8));
  EXPECT_EQ(warns[0]["ip"], "198.51.100.7");
  EXPECT_EQ(warns[1]["ip"], "198.51.100.8");
}

TEST_F(ApiAuthTest, BehindTheLocalProxyTheRealAddressIsBound) {
  // Issued through the proxy, which appends the real address.
  const std::string token =
      Login(2, "127.0.0.1", std::string(kUA), {{"X-Forwarded-For", "203.0.113.5"}});
  // A forged first entry does not change the client; the proxy-appended one counts.
  auto r = Get("/api/auth/whoami", {Bearer(token), {"X-Forwarded-For", "6.6.6.6, 203.0.113.5"}},
               "127.0.0.1");
  EXPECT_EQ(r.status, 200);
  r = Get("/api/auth/whoami", {Bearer(token), {"X-Forwarded-For", "203.0.113.5, 6.6.6.6"}},
          "127.0.0.1");
  EXPECT_EQ(BodyJSON(r), Envelope("SESSION_HIJACKED", "Session bound to a different client"));
}

TEST_F(ApiAuthTest, SignedTokensWithBadClaims) {
  // Read from the system clock because the expiry claims are written by hand: now + 60 leaves a
  // minute for the test, and now - 1 is already past.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  struct Row {
    std::string name;
    nlohmann::json claims;
    int status;
    nlohmann::json body;
  };
  // The message tells how far a request got: "Invalid token claims" means that the signature was
  // accepted but user_id is unusable, while plain "Unauthorized" covers a refused token and an
  // unknown user.
  const auto invalid = Envelope("UNAUTHORIZED", "Invalid token claims");
  const auto ok2 = nlohmann::json{{"user_id", 2}, {"user_role", "user"}};
  // user_id must be a number that fits the integer type: 1e300 is refused and 2.7 is cut to 2. The
  // other claims are checked only when present with the expected type, so a numeric "jti" or "cfp"
  // turns off its own check without failing the request.
  const std::vector<Row> rows = {
      {"no user_id", {{"sub", "2"}, {"exp", now + 60}}, 401, invalid},
      {"user_id as text", {{"user_id", "2"}, {"exp", now + 60}}, 401, invalid},
      {"user_id null", {{"user_id", nullptr}}, 401, invalid},
      {"user_id huge", {{"user_id", 1e300}}, 401, invalid},
      {"user_id fraction is truncated", {{"user_id", 2.7}, {"exp", now + 60}}, 200, ok2},
      {"no exp, jti or cfp: nothing more is checked", {{"user_id", 2}}, 200, ok2},
      {"jti a number skips revocation", {{"user_id", 2}, {"jti", 5}}, 200, ok2},
      {"cfp a number skips the binding", {{"user_id", 2}, {"cfp", 5}}, 200, ok2},
      {"unknown user", {{"user_id", 99}}, 401, Envelope("UNAUTHORIZED", "Unauthorized")},
      {"expired",
       {{"user_id", 2}, {"exp", now - 1}},
       401,
       Envelope("UNAUTHORIZED", "Unauthorized")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Signing by hand gives a valid signature over claims that the login route would not issue.
    auto r = Get("/api/auth/whoami", {Bearer(HS("HS512", row.claims))});
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(BodyJSON(r), row.body);
  }
  // A token under another key never reaches the claims.
  auto r = Get("/api/auth/whoami", {Bearer(HS("HS256", {{"user_id", 1}}, "wrong"))});
  EXPECT_EQ(BodyJSON(r), Envelope("UNAUTHORIZED", "Unauthorized"));
  // A header that declares the algorithm "none" is refused with the general message, although the
  // payload names the administrator.
  r = Get("/api/auth/whoami", {Bearer(HandToken(R"({"alg":"none"})", R"({"user_id":1})", "", ""))});
  EXPECT_EQ(BodyJSON(r), Envelope("UNAUTHORIZED", "Unauthorized"));
}

TEST_F(ApiAuthTest, MissingSecretAnswers500AndKeepsServing) {
  // Issued while the key is still there; once it is emptied, no token can be signed.
  const std::string token = Login(2);
  // Assigned in place, so the middleware mounted in SetUp finds the empty key at the next request.
  key_ = SessionKey(std::string());
  qv::testing::LogCapture logs;

  auto r = Get("/api/auth/whoami", {Bearer(token)});
  // A missing key is a server fault, so it is answered with 500 and not with a 401 that would
  // blame the client's token.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(BodyJSON(r), Envelope("INTERNAL_ERROR", "Session signing key is not configured"));
  r = Get("/api/admin/whoami", {SessionCookie(token)});
  EXPECT_EQ(r.status, 500);
  // Two entries for two requests with a token, one by header and one by cookie: the message is
  // logged each time, not just once.
  EXPECT_EQ(logs.WithMsg("JWT_SECRET environment variable is not set; session tokens cannot be "
                         "signed or checked")
                .size(),
            2u);

  // Without a token the key is never needed: the ordinary refusal.
  r = Get("/api/auth/whoami", {});
  EXPECT_EQ(BodyJSON(r), Envelope("UNAUTHORIZED", "Unauthorized"));
  // Login fails cleanly.
  EXPECT_EQ(engine_.Handle(Req("GET", "/login/2")).status, 500);
}

}  // namespace
}  // namespace qv::api
