// The caller's own active sessions: listing them, the one making the request marked, and
// revoking any of them.
//
//   GET    /auth/sessions        ListActiveSessions
//   DELETE /auth/sessions/:jti   RevokeSession
#pragma once

#include <string>
#include <string_view>

#include "api/deps.h"
#include "http/context.h"

namespace qv::api {

// shortSessionID is the list's form of a token id: its first 8 characters followed by "...",
// or the whole id when it has 8 characters or fewer.
std::string shortSessionID(std::string_view jti);

// MakeListActiveSessions makes ListActiveSessions over deps.db and deps.session_key. It first
// purges every user's expired rows (failure ignored), then answers the caller's rows newest
// first: 200 {"sessions": [{"jti" (short form), "ip_address", "user_agent", "expires_at" (as
// stored), "last_active" (RFC 3339 UTC), "is_current"}...], "count": n}, with an empty list
// (never null) when there are none. "is_current" is true for the row of the request's own
// token. No user_id in the context: 401 UNAUTHORIZED "Unauthorized"; a failing read (no
// database too): 500 INTERNAL_ERROR "Failed to query sessions".
http::HandlerFunc MakeListActiveSessions(const Deps& deps);

// MakeRevokeSession makes RevokeSession over deps.db and deps.sessions. The path parameter
// `jti` is a full token id or the list's short form (a trailing "..." is dropped). In order:
//   no user_id in the context                       401 UNAUTHORIZED "Unauthorized"
//   parameter shorter than 8 characters             400 BAD_REQUEST "Invalid session identifier"
//   none of the caller's rows has a jti LIKE the prefix + "%" (or the read fails)
//                                                   404 NOT_FOUND "Session not found"
//   else the first match's token goes on the revocation list until its stored expiry when that
//   lies ahead (store error ignored), its row is deleted (failure ignored) and the answer is
//   200 {"message": "Session revoked"}.
// The prefix is matched with LIKE, so "%" and "_" in it are wildcards, but only over the caller's
// own rows.
http::HandlerFunc MakeRevokeSession(const Deps& deps);

}  // namespace qv::api
