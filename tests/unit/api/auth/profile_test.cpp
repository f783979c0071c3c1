// The profile update: the body rules behind the real gate, the caller taken from the context,
// and the answer when the update fails.
#include "api/auth/profile.h"

#include <gtest/gtest.h>

#include "../../test_support.h"
#include "../login_test_util.h"

namespace qv::api {
namespace {

using namespace qv::api::testing;

class ApiLoginProfileTest : public LoginTestBase {
 protected:
  // The token comes from a real login, so the user has to exist first. The old email gives the
  // failing tests a known value that must survive.
  void SetUp() override {
    id_ = AddUser("alice", "password-1");
    ASSERT_TRUE(
        db().Exec("UPDATE users SET email = 'old@example.com' WHERE id = ?", {id_}).has_value());
    token_ = LoginToken("alice", "password-1");
  }

  // Passing nullopt sends no body at all, which is a different case from an empty JSON value.
  http::Response Put(std::optional<std::string> body) {
    return Send("PUT", "/api/v1/auth/profile", std::move(body), {Bearer(token_)});
  }

  std::string Email() {
    auto row = db().QueryRow("SELECT email FROM users WHERE id = ?", {id_});
    return row && *row ? (*row)->Text(0) : "<none>";
  }

  int64_t id_ = 0;
  std::string token_;
};

TEST_F(ApiLoginProfileTest, UpdatesTheCallersEmailAsGiven) {
  // The second value shows that the address format is not checked: text that is not empty is
  // stored unchanged.
  for (std::string email : {"new@example.com", "not an address at all"}) {
    SCOPED_TRACE(email);
    auto r = Put(nlohmann::json{{"email", email}}.dump());
    EXPECT_EQ(r.status, 200) << r.BodyText();
    EXPECT_EQ(r.BodyText(), R"({"message":"Profile updated successfully"})");
    EXPECT_EQ(Email(), email);
  }
}

TEST_F(ApiLoginProfileTest, BodyErrorsAreBadRequestsAndChangeNothing) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"empty email", R"({"email":""})"},      {"no email", R"({"mail":"x@example.com"})"},
      {"email not a text", R"({"email":42})"}, {"null email", R"({"email":null})"},
      {"not JSON", "email=x@example.com"},     {"no body", std::nullopt},
  };
  for (const auto& [name, body] : rows) {
    SCOPED_TRACE(name);
    auto r = Put(body);
    EXPECT_EQ(r.status, 400);
    auto j = BodyJSON(r);
    EXPECT_EQ(j.value("code", ""), "BAD_REQUEST");
    EXPECT_FALSE(j.value("message", "").empty());
  }
  // One check after the loop is enough, since no row restores the email and any accepted body
  // would have changed it.
  EXPECT_EQ(Email(), "old@example.com");
}

TEST_F(ApiLoginProfileTest, CallerComesFromTheContext) {
  // Both routes leave out the gate. The first has no user_id in the context, the second has one
  // stored as text; "1" looks like an id but must be refused, not converted.
  const http::HandlerFunc update = MakeUpdateProfile(Deps{.db = &db()});
  engine_.PUT("/bare/profile", update);
  engine_.PUT(
      "/text-id/profile", [](http::Context& c) { c.Set("user_id", std::string("1")); }, update);
  // The body is valid, so the two 401 answers can only come from the missing or unusable caller.
  const std::string body = R"({"email":"x@example.com"})";
  auto r = Send("PUT", "/bare/profile", body);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(BodyJSON(r), Envelope("UNAUTHORIZED", "Unauthorized"));
  r = Send("PUT", "/text-id/profile", body);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(BodyJSON(r), Envelope("UNAUTHORIZED", "Invalid user context"));
  EXPECT_EQ(Email(), "old@example.com");
}

TEST_F(ApiLoginProfileTest, UpdateFailureIsLoggedAndAnswered500) {
  // The capture has to exist before the request, or the error line would be written before
  // anything collects it.
  qv::testing::LogCapture logs;
  // The update fails while the gate's role read still works.
  ASSERT_TRUE(db().Exec("CREATE TRIGGER no_email BEFORE UPDATE OF email ON users "
                        "BEGIN SELECT RAISE(ABORT, 'email locked'); END")
                  .has_value());
  auto r = Put(R"({"email":"new@example.com"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(BodyJSON(r), Envelope("INTERNAL_ERROR", "Failed to update profile"));
  auto lines = logs.WithMsg("profile update error");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].value("level", ""), "ERROR");
  // The database's own message goes to the log, while the client sees only the general text.
  EXPECT_NE(lines[0].value("error", "").find("email locked"), std::string::npos);
}

}  // namespace
}  // namespace qv::api
