// Password sign-in and sign-out.
#include "api/auth/local_auth.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "api/auth/login_history.h"
#include "api/auth/login_second_factor.h"
#include "api/auth/password.h"
#include "api/auth/session_cookie.h"
#include "api/auth/session_token.h"
#include "api/bind.h"
#include "api/errors.h"
#include "db/database.h"
#include "db/users.h"
#include "models/user.h"

namespace qv::api {
namespace {

// Signs local accounts in by password and signs sessions out. A login passes through body binding,
// account lookup, password check and second factor, and each refusal returns before the history
// row and session token are made. Logout works from the token in the request and needs no account
// lookup.
constexpr std::string_view kInvalidCredentials = "Invalid username or password";

// ReadLoginAccount reads the account of exactly `username`; nullopt when there is none or the
// read fails (both answer the same refusal, so they are not told apart).
std::optional<db::UserAccount> ReadLoginAccount(db::Database* db, const std::string& username) {
  if (db == nullptr) return std::nullopt;
  auto account = db::UserStore(*db).FindByUsername(username);
  if (!account) return std::nullopt;
  // The value is itself optional, so a user that does not exist comes out as nullopt here.
  return std::move(*account);
}

}  // namespace

Credentials Credentials::FromJSON(nlohmann::ordered_json body) {
  Credentials out;
  // Relies on the binder having checked kCredentialFields: get throws if the value is not a
  // string.
  out.username = body["username"].get<std::string>();
  out.password = body["password"].get<std::string>();
  // Moved last, since both strings are copied out of it first.
  out.body = std::move(body);
  return out;
}

namespace {

void LocalLogin(http::Context& c, const Deps& deps, const SessionKey& key) {
  db::Database* db = deps.db;
  auto creds = BindOrReply<Credentials>(c, ErrorKind::kValidation);
  if (!creds) return;
  const std::string& username = creds->username;
  const std::string& password = creds->password;

  auto account = ReadLoginAccount(db, username);
  if (!account) return Unauthorized(c, kInvalidCredentials);
  // Must precede CheckPassword, which returns false for an empty hash and would make this a plain
  // wrong password.
  if (account->password_hash.empty()) {
    return Unauthorized(c, "This account uses Google OAuth. Use the Google login button.");
  }
  if (!CheckPassword(password, account->password_hash)) {
    return Unauthorized(c, kInvalidCredentials);
  }
  // On false the refusal has already been written, so nothing more may be sent.
  if (!checkLoginSecondFactor(c, deps, account->user.ID, account->user.TOTPEnabled, creds->body))
    return;

  recordLoginHistory(db, account->user.ID, c);

  auto token = createStandardJWT(key, db, account->user.ID, c);
  if (!token) return InternalError(c, "Failed to create session");
  setSessionCookie(c, *token);

  // The login answer never reports the two-factor flag; the session answer does.
  account->user.TOTPEnabled = false;
  c.JSON(200,
         nlohmann::ordered_json{{"message", "Login successful"}, {"user", account->user.ToJSON()}});
}

}  // namespace

http::HandlerFunc MakeLocalLogin(const Deps& deps) {
  return [deps](http::Context& c) { LocalLogin(c, deps, KeyOr(deps.session_key)); };
}

http::HandlerFunc MakeLogout(const Deps& deps) {
  return [sessions = deps.sessions, key = deps.session_key](http::Context& c) {
    const SessionKey& session_key = KeyOr(key);
    // A token that does not resolve skips only the revocation; the cookie is still cleared and the
    // answer stays 200.
    if (auto session = resolveSessionToken(session_key, c)) {
      (void)revokeSessionToken(session_key, sessions, session->claims);
    }
    clearSessionCookie(c);
    c.JSON(200, nlohmann::json{{"message", "Logged out"}});
  };
}

}  // namespace qv::api
