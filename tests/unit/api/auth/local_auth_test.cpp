// Password sign-in and sign-out through Engine::Handle with the real session gate: who is
// refused and with which words, what a successful login writes and answers, and what a logout
// leaves of the token and the cookie.
#include "api/auth/local_auth.h"

#include <gtest/gtest.h>

#include "../login_test_util.h"
#include "api/auth/session_token.h"

namespace qv::api {
namespace {

using namespace qv::api::testing;

constexpr std::string_view kLoginPath = "/api/v1/public/auth/login";
constexpr std::string_view kPassword = "correct horse battery";

// Gives each test an admin named alice with a known password, email and avatar, so that the exact
// login answer can be compared with non-empty fields.
class ApiLoginTest : public LoginTestBase {
 protected:
  void SetUp() override {
    alice_ = AddUser("alice", kPassword, "admin");
    ASSERT_TRUE(db().Exec("UPDATE users SET email = 'alice@example.com', avatar_url = "
                          "'https://example.com/a.png' WHERE id = ?",
                          {alice_})
                    .has_value());
  }

  int64_t alice_ = 0;
};

// The rows share one database and nothing is cleaned up between them, so the two counts at the end
// cover every refusal at once.
TEST_F(ApiLoginTest, RefusalsWriteNoSessionAndNoHistory) {
  // gina has an empty password and nully a NULL hash. Both have a Google id and must get the
  // Google message instead of the one for a wrong password.
  AddUser("gina", "", "user", "google-sub-1");  // created by Google sign-in
  ASSERT_TRUE(db().Exec("INSERT INTO users (username, password_hash, google_id) VALUES "
                        "('nully', NULL, 'google-sub-2')")
                  .has_value());
  AddUser("tessa", kPassword);
  // tessa sends her correct password below, so the refusal can only come from this flag.
  ASSERT_TRUE(db().Exec("UPDATE users SET totp_enabled = 1 WHERE username = 'tessa'").has_value());

  // A wrong password and an unknown user name expect this same answer, so it does not tell the
  // caller which of the two was wrong.
  const nlohmann::json invalid = Envelope("UNAUTHORIZED", "Invalid username or password");
  const nlohmann::json google =
      Envelope("UNAUTHORIZED", "This account uses Google OAuth. Use the Google login button.");
  struct Row {
    std::string name;
    std::string body;
    int status;
    nlohmann::json want;  // null: only the code "VALIDATION_ERROR" is checked
  };
  auto creds = [](std::string_view u, std::string_view p) {
    return nlohmann::json{{"username", u}, {"password", p}}.dump();
  };
  // Well-formed credentials that fail give 401, malformed ones 400. The password with a tail is 21
  // + 60 = 81 bytes, over bcrypt's 72, and still counts as a plain mismatch. The two long names
  // probe the body cap: 60 << 10 is 61440 characters and passes as an unknown user, while a name
  // of kCredentialBodyLimit characters exceeds the cap once the JSON around it is added.
  const std::vector<Row> rows = {
      {"wrong password", creds("alice", "wrong horse battery"), 401, invalid},
      {"unknown user", creds("mallory", kPassword), 401, invalid},
      {"user name in upper case", creds("ALICE", kPassword), 401, invalid},
      {"user name capitalised", creds("Alice", kPassword), 401, invalid},
      {"user name with a blank", creds("alice ", kPassword), 401, invalid},
      {"right password plus a tail over 72 bytes",
       creds("alice", std::string(kPassword) + std::string(60, 'x')), 401, invalid},
      {"Google-only account", creds("gina", kPassword), 401, google},
      {"NULL password hash", creds("nully", kPassword), 401, google},
      {"two-factor account with the password alone", creds("tessa", kPassword), 401,
       Envelope("UNAUTHORIZED", "Two-factor authentication required")},
      {"empty body", "", 400, nullptr},
      {"no password", R"({"username":"alice"})", 400, nullptr},
      {"empty password", R"({"username":"alice","password":""})", 400, nullptr},
      {"user name not a text", R"({"username":["alice"],"password":"x"})", 400, nullptr},
      {"password null", R"({"username":"alice","password":null})", 400, nullptr},
      {"truncated JSON", R"({"username":"alice","password":)", 400, nullptr},
      {"long user name under the body cap", creds(std::string(60 << 10, 'a'), kPassword), 401,
       invalid},
      {"body over the cap", creds(std::string(kCredentialBodyLimit, 'a'), kPassword), 400, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = Post(std::string(kLoginPath), row.body);
    EXPECT_EQ(r.status, row.status) << r.BodyText();
    if (row.want.is_null()) {
      EXPECT_EQ(BodyJSON(r).value("code", ""), "VALIDATION_ERROR");
    } else {
      EXPECT_EQ(BodyJSON(r), row.want);
    }
    // Checked for every row, because a cookie sent along with an error status would still be
    // stored by a browser.
    EXPECT_FALSE(SessionCookieValue(r).has_value());
  }
  EXPECT_EQ(Count("login_history"), 0);
  EXPECT_EQ(Count("active_sessions"), 0);
}

TEST_F(ApiLoginTest, SuccessAnswersTheUserAndWritesHistory) {
  auto r = Login("alice", kPassword);
  ASSERT_EQ(r.status, 200) << r.BodyText();
  // Comparing the raw text fixes the field order and the types, and shows that the answer has no
  // further fields such as the password hash.
  EXPECT_EQ(r.BodyText(), R"({"message":"Login successful","user":{"id":)" +
                              std::to_string(alice_) +
                              R"(,"username":"alice","email":"alice@example.com",)"
                              R"("avatar_url":"https://example.com/a.png","role":"admin",)"
                              R"("is_oauth":false,"totp_enabled":false}})");
  auto token = SessionCookieValue(r);
  ASSERT_TRUE(token.has_value());
  // The cookie is checked with the fixture's own key, which proves that the token was signed with
  // it and names alice by her row id.
  auto claims = validateSessionToken(key_, *token);
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(sessionUserID(*claims), alice_);

  auto history =
      db().Query("SELECT user_id, ip_address, user_agent, created_at FROM login_history");
  ASSERT_TRUE(history.has_value());
  // Stops the test here if the row is missing, since the lines below index element 0.
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].Int(0), alice_);
  EXPECT_EQ((*history)[0].Text(1), kLoginIP);
  EXPECT_EQ((*history)[0].Text(2), kLoginUA);
  // The time depends on when the test runs, so only its presence is checked.
  EXPECT_FALSE((*history)[0].Text(3).empty());

  EXPECT_EQ(Login("alice", kPassword).status, 200);
  EXPECT_EQ(Count("login_history"), 2) << "one row per successful login";
}

// Unlike gina, this account has both a Google id and a password, so the password login is
// accepted. is_oauth follows from the Google id, while the id itself stays out of the answer.
TEST_F(ApiLoginTest, LinkedGoogleAccountWithPasswordReportsOAuth) {
  AddUser("linked", kPassword, "user", "google-sub-9");
  auto r = Login("linked", kPassword);
  ASSERT_EQ(r.status, 200) << r.BodyText();
  auto user = BodyJSON(r)["user"];
  EXPECT_EQ(user["is_oauth"], true);
  EXPECT_FALSE(user.contains("google_id"));
  EXPECT_EQ(user["totp_enabled"], false);
}

TEST_F(ApiLoginTest, ExistingBcryptHashesOfEitherPrefixSignIn) {
  // Published bcrypt vectors for the password "U*U".
  for (std::string hash : {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
                           "$2b$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"}) {
    SCOPED_TRACE(hash);
    // The fixed id 100 makes the second pass replace the row of the first, so a single "legacy"
    // user exists and carries the hash under test.
    ASSERT_TRUE(db().Exec("INSERT OR REPLACE INTO users (id, username, password_hash) VALUES "
                          "(100, 'legacy', ?)",
                          {hash})
                    .has_value());
    EXPECT_EQ(Login("legacy", "U*U").status, 200);
    // One extra character must fail, or a check that accepts everything would pass this test.
    EXPECT_EQ(Login("legacy", "U*U*").status, 401);
  }
}

TEST_F(ApiLoginTest, HistoryFailureDoesNotStopTheLogin) {
  // Without the table the history insert cannot succeed. The login must treat that record as
  // optional and still hand out a session.
  ASSERT_TRUE(db().Exec("DROP TABLE login_history").has_value());
  auto r = Login("alice", kPassword);
  EXPECT_EQ(r.status, 200) << r.BodyText();
  EXPECT_TRUE(SessionCookieValue(r).has_value());
}

TEST_F(ApiLoginTest, MissingSigningKeyAnswersFailedToCreateSession) {
  // An empty key cannot sign. The credentials are right, so the 500 comes from creating the
  // session after the password check, and no cookie may be set by then.
  key_ = SessionKey(std::string());
  auto r = Login("alice", kPassword);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(BodyJSON(r), Envelope("INTERNAL_ERROR", "Failed to create session"));
  EXPECT_FALSE(SessionCookieValue(r).has_value());
}

// Adds nothing to the login fixture; it reuses alice and groups the logout tests under their own
// suite name.
class ApiLoginLogoutTest : public ApiLoginTest {};

TEST_F(ApiLoginLogoutTest, LogoutRevokesTheTokenAndClearsTheCookie) {
  const std::string token = LoginToken("alice", kPassword);
  ASSERT_FALSE(token.empty());
  // Shows that the token works before the logout, so the later 401 can be put down to the
  // revocation.
  ASSERT_EQ(Send("GET", "/api/v1/auth/session", std::nullopt, {Bearer(token)}).status, 200);

  auto out = Send("POST", "/api/v1/auth/logout", std::nullopt, {Bearer(token)});
  EXPECT_EQ(out.status, 200) << out.BodyText();
  EXPECT_EQ(out.BodyText(), R"({"message":"Logged out"})");
  // The empty value and Max-Age=0 make the browser drop the cookie. Name and path have to match
  // those of the cookie being removed, or the browser would keep the old one.
  EXPECT_EQ(out.headers.Value("Set-Cookie"),
            "quorvelane_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");

  auto after = Send("GET", "/api/v1/auth/session", std::nullopt, {Bearer(token)});
  EXPECT_EQ(after.status, 401);
  // A revoked token has its own code, SESSION_EXPIRED, which a client can tell apart from a plain
  // UNAUTHORIZED.
  EXPECT_EQ(BodyJSON(after), Envelope("SESSION_EXPIRED", "Session revoked"));
  // The active-session row stays until the purge of expired rows.
  EXPECT_EQ(Count("active_sessions"), 1);

  // A second logout with the revoked token is refused by the gate and leaves the cookie alone.
  auto again = Send("POST", "/api/v1/auth/logout", std::nullopt, {Bearer(token)});
  EXPECT_EQ(again.status, 401);
  EXPECT_FALSE(again.headers.Has("Set-Cookie"));
}

// A browser attaches cookies by itself, so a session taken from the cookie needs further proof:
// the csrf_token value repeated in the X-CSRF-Token header. The bearer logouts in the other tests
// need no such header.
TEST_F(ApiLoginLogoutTest, CookieLogoutNeedsTheCsrfToken) {
  const std::string token = LoginToken("alice", kPassword);
  const http::Headers::Entry cookie = {"Cookie",
                                       "quorvelane_session=" + token + "; csrf_token=abc123"};
  auto refused = Send("POST", "/api/v1/auth/logout", std::nullopt, {cookie});
  EXPECT_EQ(refused.status, 403);
  // The same cookie without the header is enough for a GET, so this request can test whether the
  // session survived.
  EXPECT_EQ(Send("GET", "/api/v1/auth/session", std::nullopt, {cookie}).status, 200)
      << "a refused logout leaves the session valid";

  auto out =
      Send("POST", "/api/v1/auth/logout", std::nullopt, {cookie, {"X-CSRF-Token", "abc123"}});
  EXPECT_EQ(out.status, 200) << out.BodyText();
  // An empty value means that the cookie was sent and cleared; an answer that sets no session
  // cookie yields nullopt instead.
  EXPECT_EQ(SessionCookieValue(out), "");
  auto after = Send("GET", "/api/v1/auth/session", std::nullopt, {cookie});
  EXPECT_EQ(BodyJSON(after), Envelope("SESSION_EXPIRED", "Session revoked"));
}

// Revocation applies to one token, not to the user. This also needs two quick logins of the same
// user to give different tokens; with equal ones the second session would end together with the
// first.
TEST_F(ApiLoginLogoutTest, LogoutOfOneSessionLeavesTheOthers) {
  const std::string first = LoginToken("alice", kPassword);
  const std::string second = LoginToken("alice", kPassword);
  ASSERT_EQ(Send("POST", "/api/v1/auth/logout", std::nullopt, {Bearer(first)}).status, 200);
  EXPECT_EQ(Send("GET", "/api/v1/auth/session", std::nullopt, {Bearer(second)}).status, 200);
}

}  // namespace
}  // namespace qv::api
