// Password sign-in and sign-out of the panel's local accounts.
//
//   POST /public/auth/login   LocalLogin  {"username", "password"} -> session cookie and user
//   POST /auth/logout         MakeLogout  revokes the token, clears the cookie
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "api/deps.h"
#include "http/context.h"
#include "http/json_bind.h"

namespace qv::api {

// kCredentialFields is the body of the set-up and login requests: "username" and "password",
// both required non-empty texts.
inline constexpr http::FieldSpec kCredentialFields[] = {
    {"username", http::JSONType::kString, true},
    {"password", http::JSONType::kString, true},
};

// kCredentialBodyLimit bounds the set-up and login bodies (a few dozen bytes in practice).
inline constexpr uint64_t kCredentialBodyLimit = 64 << 10;

// Credentials is the set-up and login body, bound with BindOrReply (api/bind.h) and
// ErrorKind::kValidation. Every failure, a body over kCredentialBodyLimit included, is answered
// 400 VALIDATION_ERROR in the envelope rather than by the engine's plain-text 413. `body` keeps
// the whole object for the two-factor step, which reads its code from it.
struct Credentials {
  static constexpr std::span<const http::FieldSpec> kFields = kCredentialFields;
  static constexpr uint64_t kBodyLimit = kCredentialBodyLimit;
  static Credentials FromJSON(nlohmann::ordered_json body);

  std::string username;
  std::string password;
  nlohmann::ordered_json body;
};

// MakeLocalLogin makes LocalLogin over deps.db (and deps.cipher for the stored TOTP secret). It
// signs a user in with user name (exact, case-sensitive match) and password. In order:
//   body binding fails (Credentials, an oversized body included)
//                                       400 VALIDATION_ERROR <binding text>
//   no such user, or a read error       401 UNAUTHORIZED "Invalid username or password"
//   empty password hash (Google only)   401 UNAUTHORIZED
//                           "This account uses Google OAuth. Use the Google login button."
//   wrong password                      401 UNAUTHORIZED "Invalid username or password"
//   two-factor step refuses             401 UNAUTHORIZED, or 500 when the stored secret cannot
//                                       be opened (checkLoginSecondFactor: body "totp_code")
//   then the login_history row (failure ignored), then
//   token fails                         500 INTERNAL_ERROR "Failed to create session"
//   else: session cookie and 200 {"message": "Login successful", "user": User}, where the
//   User's "totp_enabled" is always false and "is_oauth" follows google_id.
http::HandlerFunc MakeLocalLogin(const Deps& deps);

// MakeLogout makes Logout over deps.sessions. It ends the caller's session (behind the session
// gate): when the request's token has a text "jti" and a future numeric "exp", the jti is revoked
// until that expiry (the store's error is ignored; the active_sessions row stays until it is
// purged). Then it clears the session cookie and answers 200 {"message": "Logged out"}.
http::HandlerFunc MakeLogout(const Deps& deps);

}  // namespace qv::api
