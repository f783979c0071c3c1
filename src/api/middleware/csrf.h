// The double-submit CSRF check of the /auth and /admin groups and the route that issues the
// token: the front end fetches a token (also set as the script-readable cookie "csrf_token")
// and echoes it in the "X-CSRF-Token" header of every POST, PUT and DELETE.
#pragma once

#include <string_view>

#include "api/deps.h"
#include "http/context.h"

namespace qv::api {

// kCSRFCookieName is the name of the CSRF cookie.
inline constexpr std::string_view kCSRFCookieName = "csrf_token";

// CSRFDisabled tells whether CSRF_DISABLED, lower-cased, is exactly "true"; the route table
// then leaves CSRFMiddleware out. Read at every call (the route table calls it once).
bool CSRFDisabled();

// CSRFMiddleware returns the check (bearer tokens checked under deps.session_key). A request passes
// when its "Authorization" header, trimmed, begins with "Bearer " and the token after it, trimmed,
// is valid by itself (validateSessionToken); when its method is not POST, PUT or DELETE; or when
// its "X-CSRF-Token" header is not empty and equals the "csrf_token" cookie byte for byte.
// Otherwise it logs WARN "CSRF validation failed" with `method`, `path` and `ip` and ends the
// request with 403 {"error": "Invalid CSRF token"}.
http::HandlerFunc CSRFMiddleware(const Deps& deps);

// issueCSRFToken is the handler of GET /public/csrf-token: draws 32 secure random bytes, sets
// the cookie "csrf_token" to their 64 lower-case hexadecimal characters (Max-Age 3600, Path
// "/", Secure per secureCookie, not HttpOnly, SameSite Strict) and answers 200
// {"csrf_token": value}. When the random source fails: 500 INTERNAL_ERROR
// "Failed to generate CSRF token".
void issueCSRFToken(http::Context& c);

}  // namespace qv::api
