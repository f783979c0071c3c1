// The session answer: its exact shape behind the real gate, the flags it derives from the row,
// and its own refusals when reached without the gate.
#include "api/auth/session_answer.h"

#include <gtest/gtest.h>

#include <chrono>

#include "../login_test_util.h"
#include "api/auth/session_token.h"
#include "base/clock.h"

namespace qv::api {
namespace {

using namespace qv::api::testing;

class ApiSessionAnswerTest : public LoginTestBase {
 protected:
  // Sends the token as a bearer header through the gated route, so the gate has accepted the
  // request before the handler runs.
  http::Response Session(std::string_view token) {
    return Send("GET", "/api/v1/auth/session", std::nullopt, {Bearer(token)});
  }
};

// The same token is used before and after the update. The second answer shows the new role and
// flags, so they are read from the users row and not from the token.
TEST_F(ApiSessionAnswerTest, AnswerIsTheFreshUserRecord) {
  const int64_t id = AddUser("alice", "password-1", "admin");
  const std::string token = LoginToken("alice", "password-1");
  auto r = Session(token);
  ASSERT_EQ(r.status, 200) << r.BodyText();
  EXPECT_EQ(r.headers.Value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.BodyText(), R"({"id":)" + std::to_string(id) +
                              R"(,"username":"alice","email":"","avatar_url":"","role":"admin",)"
                              R"("is_oauth":false,"totp_enabled":false})");

  // Read again on every request: changes made since the login show at once.
  ASSERT_TRUE(db().Exec("UPDATE users SET email = 'a<b>@example.com', role = 'user', "
                        "google_id = 'g-1', totp_enabled = 1 WHERE id = ?",
                        {id})
                  .has_value());
  r = Session(token);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.BodyText(), R"({"id":)" + std::to_string(id) +
                              R"(,"username":"alice","email":"a\u003cb\u003e@example.com",)"
                              R"("avatar_url":"","role":"user","is_oauth":true,)"
                              R"("totp_enabled":true})");
}

TEST_F(ApiSessionAnswerTest, FlagsFromNullAndEmptyColumns) {
  const int64_t id = AddUser("bob", "password-1");
  // The login must come before the loop, since the last row turns on two-factor and a password
  // alone would then be refused.
  const std::string token = LoginToken("bob", "password-1");
  struct Row {
    std::string name;
    std::string set;
    bool is_oauth;
    bool totp_enabled;
  };
  // NULL counts as off for both flags, and an empty Google id counts like a missing one. Testing
  // only for NULL would report the second row as an OAuth account.
  const std::vector<Row> rows = {
      {"NULL flag and NULL google id", "totp_enabled = NULL, google_id = NULL", false, false},
      {"zero flag and empty google id", "totp_enabled = 0, google_id = ''", false, false},
      {"set flag and a google id", "totp_enabled = 1, google_id = 'sub'", true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Column assignments cannot be bound as parameters, so the row's fixed text is joined into the
    // statement; only the id is bound.
    ASSERT_TRUE(db().Exec("UPDATE users SET " + row.set + " WHERE id = ?", {id}).has_value());
    auto j = BodyJSON(Session(token));
    EXPECT_EQ(j["is_oauth"], row.is_oauth);
    EXPECT_EQ(j["totp_enabled"], row.totp_enabled);
  }
}

TEST_F(ApiSessionAnswerTest, OwnRefusalsWithoutTheGate) {
  // Registered without the gate, so the refusals below are the handler's own.
  engine_.GET("/bare/session", MakeGetSession(Deps{.db = &db(), .session_key = &key_}));
  AddUser("carol", "password-1");
  // Tokens below expire at now + 60 seconds. They are still valid when sent, so each refusal comes
  // from the one defect its row describes and not from expiry.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  struct Row {
    std::string name;
    std::vector<http::Headers::Entry> headers;
    nlohmann::json want;
  };
  // A token with a bad signature gets the same answer as no token. Once the signature holds, a
  // user_id that is text or absent is a claims error, and a numeric id without a row, 999, is
  // reported as a missing user.
  const std::vector<Row> rows = {
      {"no token", {}, Envelope("UNAUTHORIZED", "Unauthorized")},
      {"bad signature",
       {Bearer(HS("HS256", {{"user_id", 1}, {"exp", now + 60}}, "another-key"))},
       Envelope("UNAUTHORIZED", "Unauthorized")},
      {"user_id as text",
       {Bearer(HS("HS256", {{"user_id", "1"}, {"exp", now + 60}}))},
       Envelope("UNAUTHORIZED", "Invalid token claims")},
      {"no user_id",
       {Bearer(HS("HS256", {{"sub", "1"}, {"exp", now + 60}}))},
       Envelope("UNAUTHORIZED", "Invalid token claims")},
      {"user gone",
       {Bearer(HS("HS256", {{"user_id", 999}, {"exp", now + 60}}))},
       Envelope("UNAUTHORIZED", "User not found")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = Send("GET", "/bare/session", std::nullopt, row.headers);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(BodyJSON(r), row.want);
  }
}

}  // namespace
}  // namespace qv::api
