// Shared fixture of the sign-in tests: a migrated SQLite file, the session key, and an engine
// carrying the set-up, login, session, logout and profile handlers behind the real session gate
// and CSRF check, the way the route table mounts them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../db/db_test_util.h"
#include "api/auth/local_auth.h"
#include "api/auth/password.h"
#include "api/auth/profile.h"
#include "api/auth/session_answer.h"
#include "api/auth/setup.h"
#include "api/middleware/auth_middleware.h"
#include "api/middleware/csrf.h"
#include "api_test_util.h"
#include "db/session_store.h"
#include "http/engine.h"

namespace qv::api::testing {

inline constexpr std::string_view kLoginUA = "Mozilla/5.0 (X11; Linux x86_64) LoginTest";
inline constexpr std::string_view kLoginIP = "198.51.100.7";

class LoginTestBase : public ::testing::Test {
 protected:
  LoginTestBase() {
    auto pub = engine_.Group("/api/v1/public");
    const Deps deps{.db = &db_.db(), .sessions = &sessions_, .session_key = &key_};
    pub.GET("/auth/setup/check", MakeCheckSetupNeeded(deps));
    pub.POST("/auth/setup", MakeSetupAdmin(deps));
    pub.POST("/auth/login", MakeLocalLogin(deps));
    auto auth = engine_.Group("/api/v1/auth", {AuthMiddleware(deps), CSRFMiddleware(deps)});
    auth.GET("/session", MakeGetSession(deps));
    auth.POST("/logout", MakeLogout(deps));
    auth.PUT("/profile", MakeUpdateProfile(deps));
  }

  db::Database& db() { return db_.db(); }

  // Send runs one request from the test client (kLoginIP, kLoginUA unless `headers` names
  // another User-Agent).
  http::Response Send(std::string method, std::string path, std::optional<std::string> body,
                      std::vector<http::Headers::Entry> headers = {},
                      std::string ip = std::string(kLoginIP)) {
    bool has_ua = false;
    for (auto& [k, v] : headers) has_ua |= http::EqualFold(k, "User-Agent");
    if (!has_ua) headers.emplace_back("User-Agent", std::string(kLoginUA));
    if (body) headers.emplace_back("Content-Type", "application/json");
    http::Request r = Req(std::move(method), std::move(path), std::move(headers), std::move(ip));
    if (body) r.body = std::move(*body);
    return engine_.Handle(std::move(r));
  }

  http::Response Post(std::string path, std::string body,
                      std::vector<http::Headers::Entry> headers = {}) {
    return Send("POST", std::move(path), std::move(body), std::move(headers));
  }

  http::Response Login(std::string_view username, std::string_view password) {
    return Post("/api/v1/public/auth/login",
                nlohmann::json{{"username", username}, {"password", password}}.dump());
  }

  // LoginToken signs in and returns the session token (fails the test otherwise).
  std::string LoginToken(std::string_view username, std::string_view password) {
    auto r = Login(username, password);
    EXPECT_EQ(r.status, 200) << r.BodyText();
    return SessionCookieValue(r).value_or("");
  }

  // AddUser inserts a users row and returns its id. `password` "" stores an empty hash.
  int64_t AddUser(std::string_view username, std::string_view password,
                  std::string_view role = "user", std::string_view google_id = "") {
    std::string hash;
    if (!password.empty()) {
      auto h = HashPassword(password, 4);  // the lowest cost keeps the tests quick
      EXPECT_TRUE(h.has_value());
      hash = h.value_or("");
    }
    auto res = db().Exec(
        "INSERT INTO users (username, password_hash, role, google_id) VALUES (?, ?, ?, ?)",
        {username, hash, role, google_id});
    EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().message);
    return res ? res->last_insert_id : 0;
  }

  int64_t Count(std::string_view table) {
    auto row = db().QueryRow("SELECT COUNT(*) FROM " + std::string(table));
    EXPECT_TRUE(row.has_value() && row->has_value());
    return row && *row ? (*row)->Int(0) : -1;
  }

  // SessionCookieValue is the value of the response's quorvelane_session Set-Cookie, nullopt
  // when it sets none.
  static std::optional<std::string> SessionCookieValue(const http::Response& r) {
    for (auto v : r.headers.Values("Set-Cookie")) {
      constexpr std::string_view kPrefix = "quorvelane_session=";
      if (v.substr(0, kPrefix.size()) != kPrefix) continue;
      v.remove_prefix(kPrefix.size());
      return std::string(v.substr(0, v.find(';')));
    }
    return std::nullopt;
  }

  static http::Headers::Entry Bearer(std::string_view token) {
    return {"Authorization", "Bearer " + std::string(token)};
  }

  SessionKey key_ = TestKey();  // tests without a key assign an empty one
  ScopedEnv cookie_secure_{"COOKIE_SECURE", std::nullopt};
  db::testing::MigratedDB db_;
  db::SessionStore sessions_{nullptr};  // memory only
  http::Engine engine_;
};

}  // namespace qv::api::testing
