// Password sign-in and sign-out.
#include "api/auth/local_auth.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "api/errors.h"
#include "api/auth/login_history.h"
#include "api/auth/login_second_factor.h"
#include "api/auth/password.h"
#include "api/auth/session_cookie.h"
#include "api/auth/session_token.h"
#include "base/json.h"
#include "db/database.h"
#include "models/user.h"

namespace qv::api {
namespace {

constexpr std::string_view kInvalidCredentials = "Invalid username or password";

// LoginAccount is the users row a password login needs.
struct LoginAccount {
  models::User user;
  std::string password_hash;  // "" for an account that signs in with Google only
  bool totp_enabled = false;
};

// ReadLoginAccount reads the account of exactly `username`; nullopt when there is none or the
// read fails (both answer the same refusal, so they are not told apart).
std::optional<LoginAccount> ReadLoginAccount(const std::string& username) {
  db::Database* db = db::DB();
  if (db == nullptr) return std::nullopt;
  auto row = db->QueryRow(
      "SELECT id, username, email, avatar_url, role, COALESCE(password_hash, ''), google_id, "
      "COALESCE(totp_enabled, 0) FROM users WHERE username = ?",
      {username});
  if (!row || !row->has_value()) return std::nullopt;
  const db::Row& r = **row;
  LoginAccount account;
  account.user.ID = r.Int(0);
  account.user.Username = r.Text(1);
  account.user.Email = r.Text(2);
  account.user.AvatarURL = r.Text(3);
  account.user.Role = r.Text(4);
  account.password_hash = r.Text(5);
  account.user.GoogleID = r.Text(6);
  account.user.IsOAuth = !account.user.GoogleID.empty();
  account.totp_enabled = r.Int(7) != 0;
  return account;
}

// kCredentialJSONDepth is the nesting depth the credential body may have (the framework's).
constexpr int kCredentialJSONDepth = 128;

}  // namespace

std::expected<nlohmann::ordered_json, std::string> bindCredentials(http::Context& c) {
  // Read under a cap below the route's limit, so that an oversized body is refused here in
  // the handler's envelope instead of by the engine's 413.
  auto body = c.ReadBody(kCredentialBodyLimit);
  if (!body) return std::unexpected(body.error().message);
  if (body->find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return std::unexpected(std::string("request body is empty"));
  }
  std::string why;
  auto value = base::ParseJSON(*body, &why, kCredentialJSONDepth);
  if (!value) return std::unexpected("invalid JSON: " + why);
  if (auto ok = http::ValidateFields(*value, kCredentialFields); !ok) {
    return std::unexpected(ok.error());
  }
  return std::move(*value);
}

void LocalLogin(http::Context& c) {
  auto body = bindCredentials(c);
  if (!body) return RespondError(c, 400, "VALIDATION_ERROR", body.error());
  const std::string username = (*body)["username"].get<std::string>();
  const std::string password = (*body)["password"].get<std::string>();

  auto account = ReadLoginAccount(username);
  if (!account) return Unauthorized(c, kInvalidCredentials);
  if (account->password_hash.empty()) {
    return Unauthorized(c, "This account uses Google OAuth. Use the Google login button.");
  }
  if (!CheckPassword(password, account->password_hash)) {
    return Unauthorized(c, kInvalidCredentials);
  }
  if (!checkLoginSecondFactor(c, account->user.ID, account->totp_enabled, *body)) return;

  recordLoginHistory(account->user.ID, c);

  auto token = createStandardJWT(account->user.ID, c);
  if (!token) return InternalError(c, "Failed to create session");
  setSessionCookie(c, *token);

  // The login answer never reports the two-factor flag; the session answer does.
  account->user.TOTPEnabled = false;
  c.JSON(200,
         nlohmann::ordered_json{{"message", "Login successful"}, {"user", account->user.ToJSON()}});
}

void Logout(http::Context& c) {
  if (auto session = resolveSessionToken(c)) (void)revokeSessionToken(session->claims);
  clearSessionCookie(c);
  c.JSON(200, nlohmann::json{{"message", "Logged out"}});
}

}  // namespace qv::api
