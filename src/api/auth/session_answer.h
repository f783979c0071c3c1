// The session answer: the signed-in user, read fresh from the database. Kept alone in its unit
// because a build without two-factor codes answers it without "totp_enabled".
//
//   GET /auth/session   MakeGetSession(deps) -> User
#pragma once

#include "api/deps.h"
#include "http/context.h"

namespace qv::api {

// MakeGetSession makes GetSession over deps.db. It resolves the request's token again and answers
// the user's record. In order:
//   no valid token                       401 UNAUTHORIZED "Unauthorized"
//   "user_id" claim not a number         401 UNAUTHORIZED "Invalid token claims"
//   no such user, or a read error        401 UNAUTHORIZED "User not found"
//   else 200 User: "is_oauth" when google_id is non-empty, "totp_enabled" from the column
//   (NULL is false).
http::HandlerFunc MakeGetSession(const Deps& deps);

}  // namespace qv::api
