// The session answer: the signed-in user, read fresh from the database. Kept alone in its unit
// because a build without two-factor codes answers it without "totp_enabled".
//
//   GET /auth/session   GetSession -> User
#pragma once

#include "http/context.h"

namespace qv::api {

// GetSession resolves the request's token again and answers the user's record. In order:
//   no valid token                       401 UNAUTHORIZED "Unauthorized"
//   "user_id" claim not a number         401 UNAUTHORIZED "Invalid token claims"
//   no such user, or a read error        401 UNAUTHORIZED "User not found"
//   else 200 User: "is_oauth" when google_id is non-empty, "totp_enabled" from the column
//   (NULL is false).
void GetSession(http::Context& c);

}  // namespace qv::api
