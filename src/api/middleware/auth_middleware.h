// The two gates of the route table: AuthMiddleware, which admits a request only with a valid,
// unrevoked session token of an existing user from the client it was issued to and puts the
// caller's identity into the request context, and AdminOnly, which admits administrators only.
//
//   auto auth = api.Group("/auth", {qv::api::AuthMiddleware()});
//   auto admin = api.Group("/admin", {qv::api::AuthMiddleware(), qv::api::AdminOnly()});
//   // in a handler: auto uid = c.GetInt64(qv::api::kUserIDKey);
#pragma once

#include <string_view>

#include "api/deps.h"
#include "http/context.h"

namespace qv::db {
struct UserAccount;
}  // namespace qv::db

namespace qv::api {

// Request context keys set by AuthMiddleware, the only identity handlers may rely on.
inline constexpr std::string_view kUserIDKey = "user_id";      // int64_t: the token's user id
inline constexpr std::string_view kUserRoleKey = "user_role";  // std::string: "admin" or "user"
// std::shared_ptr<const db::UserAccount>: the caller's account row as the gate read it.
inline constexpr std::string_view kUserAccountKey = "user_account";

// callerAccount is the caller's account as the session gate read it for this request, or null
// outside the gate. A handler that shows or checks the caller's own record takes it from here
// instead of reading the same row again.
const db::UserAccount* callerAccount(const http::Context& c);

// AuthMiddleware returns the session gate over deps.db (the role is read there) and
// deps.sessions (the revocation list; none: nothing is revoked). In order, the
// first refusal ends the request with the APIError shown and the chain stops:
//   1. resolveSessionToken fails                         401 UNAUTHORIZED "Unauthorized"
//   2. "user_id" is not a number (truncated otherwise)   401 UNAUTHORIZED "Invalid token claims"
//   3. "jti" is text and on the revocation list          401 SESSION_EXPIRED "Session revoked"
//   4. the caller's account row (read once, kept as kUserAccountKey) is missing, its role is
//      NULL, or the read fails                           401 UNAUTHORIZED "Unauthorized"
//   5. "cfp" is text and differs from clientFingerprint  401 SESSION_HIJACKED
//      (WARN "session fingerprint mismatch" first)       "Session bound to a different client"
//   6. sets kUserIDKey, kUserRoleKey and kUserAccountKey and passes on.
// A token present while JWT_SECRET is missing answers 500 INTERNAL_ERROR
// "Session signing key is not configured" (and the key's ERROR line is logged).
http::HandlerFunc AuthMiddleware(const Deps& deps);

// AdminOnly returns the administrator gate: passes when kUserRoleKey holds the text "admin",
// otherwise ends the request with 403 FORBIDDEN "Admin access required".
http::HandlerFunc AdminOnly();

}  // namespace qv::api
