// The first-administrator set-up through Engine::Handle on a real SQLite file: the password
// limits, the body checks, the one-time nature (also against concurrent requests), the session
// it issues and the answers when the database fails.
#include "api/auth/setup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "../../test_support.h"
#include "../login_test_util.h"

namespace qv::api {
namespace {

using namespace qv::api::testing;

constexpr std::string_view kSetupPath = "/api/v1/public/auth/setup";
constexpr std::string_view kCheckPath = "/api/v1/public/auth/setup/check";

// Adds two ways to post a set-up request on top of LoginTestBase: a raw body for malformed input,
// and a username with a password for the rest.
class ApiSetupTest : public LoginTestBase {
 protected:
  http::Response Setup(std::string body) { return Post(std::string(kSetupPath), std::move(body)); }
  // dump() throws on text that is not valid UTF-8, so a test for such bytes must use the raw
  // overload. A NUL inside the password survives, since string_view carries the length and JSON
  // escapes the byte.
  http::Response Setup(std::string_view username, std::string_view password) {
    return Setup(nlohmann::json{{"username", username}, {"password", password}}.dump());
  }
};

TEST_F(ApiSetupTest, CheckReportsWhetherAnyUserExists) {
  auto r = Send("GET", std::string(kCheckPath), std::nullopt);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.BodyText(), R"({"setupRequired":true})");
  // A single row in `users` is enough to flip the answer.
  AddUser("someone", "");
  r = Send("GET", std::string(kCheckPath), std::nullopt);
  EXPECT_EQ(r.BodyText(), R"({"setupRequired":false})");
}

TEST_F(ApiSetupTest, PasswordLengthRules) {
  struct Row {
    std::string name;
    std::string password;
    int status;
    nlohmann::json body;  // null: the success answer
  };
  // Lengths are counted in bytes: three two-byte letters and a "z" are 4 characters but 7 bytes,
  // so they are refused. bcrypt takes at most 72 bytes, and a longer password is refused instead
  // of being cut silently. The explicit length 12 keeps the NUL and the "abc" behind it in the
  // string. These two refusals come from hashing, hence 500 and not 400.
  const std::vector<Row> rows = {
      {"7 bytes", "1234567", 400,
       Envelope("VALIDATION_ERROR", "Password must be at least 8 characters")},
      {"7 bytes in 4 characters counts bytes", "\xc3\xa4\xc3\xa4\xc3\xa4z", 400,
       Envelope("VALIDATION_ERROR", "Password must be at least 8 characters")},
      {"8 bytes", "12345678", 200, nullptr},
      {"72 bytes", std::string(72, 'p'), 200, nullptr},
      {"73 bytes", std::string(73, 'p'), 500,
       Envelope("INTERNAL_ERROR", "Failed to hash password")},
      {"NUL byte", std::string("12345678\0abc", 12), 500,
       Envelope("INTERNAL_ERROR", "Failed to hash password")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // An accepted row leaves an administrator behind, and the next row would then get a conflict
    // in place of its own answer.
    ASSERT_TRUE(db().Exec("DELETE FROM users").has_value());  // each row: an empty panel
    auto r = Setup("root", row.password);
    EXPECT_EQ(r.status, row.status) << r.BodyText();
    auto users = db().Query("SELECT username, password_hash, role FROM users");
    ASSERT_TRUE(users.has_value());
    // A refused password must leave nothing behind: neither a user row nor a session cookie.
    if (row.status != 200) {
      EXPECT_EQ(BodyJSON(r), row.body);
      EXPECT_TRUE(users->empty());
      EXPECT_FALSE(SessionCookieValue(r).has_value());
      continue;
    }
    EXPECT_EQ(r.BodyText(), R"({"message":"Admin account created","username":"root"})");
    ASSERT_EQ(users->size(), 1u);
    EXPECT_EQ((*users)[0].Text(0), "root");
    EXPECT_EQ((*users)[0].Text(2), "admin");
    const std::string hash = (*users)[0].Text(1);
    // The prefix names the bcrypt variant and cost 10, so a change of cost shows up here.
    EXPECT_EQ(hash.substr(0, 7), "$2a$10$");
    EXPECT_TRUE(CheckPassword(row.password, hash));
  }
}

TEST_F(ApiSetupTest, BodyErrorsAreValidationErrors) {
  // In the oversized row the username alone is as long as the limit, so the JSON around it pushes
  // the body past it. The bad UTF-8 row is written by hand because dump() would throw on it.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"empty body", ""},
      {"not JSON", "username=root"},
      {"not an object", "[1]"},
      {"no password", R"({"username":"root"})"},
      {"empty password", R"({"username":"root","password":""})"},
      {"empty username", R"({"username":"","password":"12345678"})"},
      {"password not a text", R"({"username":"root","password":12345678})"},
      {"nested too deeply", std::string(200, '[') + std::string(200, ']')},
      {"invalid UTF-8", "{\"username\":\"r\xff\",\"password\":\"12345678\"}"},
      // Past the credential body cap: refused in the envelope, not by the engine's 413.
      {"oversized body", nlohmann::json{{"username", std::string(kCredentialBodyLimit, 'r')},
                                        {"password", "12345678"}}
                             .dump()},
  };
  for (const auto& [name, body] : rows) {
    SCOPED_TRACE(name);
    auto r = Setup(body);
    EXPECT_EQ(r.status, 400);
    auto j = BodyJSON(r);
    EXPECT_EQ(j.value("code", ""), "VALIDATION_ERROR");
    // The wording may differ from row to row, so the test asks just for some text.
    EXPECT_FALSE(j.value("message", "").empty());
  }
  EXPECT_EQ(Count("users"), 0);
}

TEST_F(ApiSetupTest, SecondSetupConflictsBeforeReadingTheBody) {
  ASSERT_EQ(Setup("root", "first-password").status, 200);
  const nlohmann::json conflict = Envelope("CONFLICT", "Admin account already exists");
  // Sent to an empty panel, the first three bodies would be validation errors. Getting the same
  // 409 for them as for the acceptable fourth shows that the check for existing users comes first.
  for (const std::string& body :
       {std::string(), std::string("{not json"),
        nlohmann::json{{"username", "eve"}, {"password", "1"}}.dump(),
        nlohmann::json{{"username", "eve"}, {"password", "longenough"}}.dump()}) {
    SCOPED_TRACE(body);
    auto r = Setup(body);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(BodyJSON(r), conflict);
    EXPECT_FALSE(SessionCookieValue(r).has_value());
  }
  EXPECT_EQ(Count("users"), 1);
}

TEST_F(ApiSetupTest, ExistingGoogleUserAlsoEndsTheSetupState) {
  // This user has the role "user", so what closes the set-up is that any user exists, not that an
  // administrator does.
  AddUser("g@example.com", "", "user", "google-123");
  auto r = Setup("root", "first-password");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(Count("users"), 1);
}

TEST_F(ApiSetupTest, ConcurrentSetupsCreateExactlyOneAdministrator) {
  constexpr int kRequests = 8;
  // Each thread writes just the element at its own index, so the two vectors need no lock.
  std::vector<int> statuses(kRequests, 0);
  std::vector<std::string> tokens(kRequests);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    // `i` is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      // Each thread reports in and then spins until all eight have, so the requests start as close
      // together as possible and compete for the empty table.
      ready.fetch_add(1);
      while (ready.load() < kRequests) std::this_thread::yield();
      auto r = Setup("admin" + std::to_string(i), "password-" + std::to_string(i));
      statuses[i] = r.status;
      tokens[i] = SessionCookieValue(r).value_or("");
    });
  }
  // The results may be read just after the joins, which make the threads' writes visible here.
  for (auto& t : threads) t.join();

  int ok = 0, conflict = 0, winner = -1;
  for (int i = 0; i < kRequests; ++i) {
    if (statuses[i] == 200) {
      ++ok;
      winner = i;
    }
    if (statuses[i] == 409) ++conflict;
  }
  EXPECT_EQ(ok, 1);
  // One success and seven conflicts account for all eight requests, so a loser may not end in a
  // 500, for example from a locked database.
  EXPECT_EQ(conflict, kRequests - 1);
  ASSERT_GE(winner, 0);
  auto rows = db().Query("SELECT username, role FROM users");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  // The stored row must belong to the very request that was answered with 200.
  EXPECT_EQ((*rows)[0].Text(0), "admin" + std::to_string(winner));
  EXPECT_EQ((*rows)[0].Text(1), "admin");
  for (int i = 0; i < kRequests; ++i) {
    if (i != winner) {
      EXPECT_TRUE(tokens[i].empty()) << i;
    }
  }
}

TEST_F(ApiSetupTest, SetupSignsTheAdministratorInWithoutLoginHistory) {
  auto r = Setup("root", "first-password");
  ASSERT_EQ(r.status, 200);
  auto token = SessionCookieValue(r);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(
      r.headers.Value("Set-Cookie"),
      "quorvelane_session=" + *token + "; Path=/; Max-Age=900; HttpOnly; Secure; SameSite=Lax");

  // Uses the issued token on a signed-in endpoint, which shows that it works and carries the
  // administrator's identity.
  auto session = Send("GET", "/api/v1/auth/session", std::nullopt, {Bearer(*token)});
  EXPECT_EQ(session.status, 200) << session.BodyText();
  EXPECT_EQ(BodyJSON(session).value("role", ""), "admin");
  EXPECT_EQ(BodyJSON(session).value("username", ""), "root");
  EXPECT_EQ(Count("login_history"), 0);
  // Both counts are taken before the Login call below, which is a sign-in of its own and could
  // change them.
  EXPECT_EQ(Count("active_sessions"), 1);
  // The new administrator can now sign in with the chosen password.
  EXPECT_EQ(Login("root", "first-password").status, 200);
}

TEST_F(ApiSetupTest, MissingSigningKeyAnswersFailedToCreateSession) {
  // Replaces the fixture's key with an empty one before the request, so no session token can be
  // signed.
  key_ = SessionKey(std::string());
  auto r = Setup("root", "first-password");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(BodyJSON(r), Envelope("INTERNAL_ERROR", "Failed to create session"));
  EXPECT_FALSE(SessionCookieValue(r).has_value());
}

TEST_F(ApiSetupTest, DatabaseFailuresAreReportedAndLogged) {
  qv::testing::LogCapture logs;
  // Removes one table and leaves the connection open, so the user count query fails in both
  // endpoints.
  ASSERT_TRUE(db().Exec("DROP TABLE users").has_value());

  auto check = Send("GET", std::string(kCheckPath), std::nullopt);
  EXPECT_EQ(check.status, 500);
  EXPECT_EQ(BodyJSON(check), Envelope("INTERNAL_ERROR", "Failed to verify setup state"));
  auto check_log = logs.WithMsg("failed to query user count during setup check");
  ASSERT_EQ(check_log.size(), 1u);
  EXPECT_EQ(check_log[0].value("level", ""), "ERROR");
  EXPECT_NE(check_log[0].value("error", "").find("users"), std::string::npos);

  auto setup = Setup("root", "first-password");
  EXPECT_EQ(setup.status, 500);
  EXPECT_EQ(BodyJSON(setup), Envelope("INTERNAL_ERROR", "Database unavailable"));
  EXPECT_EQ(logs.WithMsg("failed to query user count during admin setup").size(), 1u);

  auto needed = checkSetupNeeded(&db());
  ASSERT_FALSE(needed.has_value());
  // rfind with position 0 tests whether the text starts with the prefix. What follows is the
  // database's own message and is left open.
  EXPECT_EQ(needed.error().rfind("database unavailable: ", 0), 0u) << needed.error();
}

}  // namespace
}  // namespace qv::api
