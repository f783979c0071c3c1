// The session cookie "quorvelane_session" and the Secure-flag rule shared by every cookie the
// API sets (session, CSRF, Google sign-in state).
//
//   qv::api::setSessionCookie(c, token);  // after createStandardJWT succeeded
//   qv::api::clearSessionCookie(c);       // logout
#pragma once

#include <string_view>

#include "http/context.h"

namespace qv::api {

// kSessionCookieName is the name of the session cookie.
inline constexpr std::string_view kSessionCookieName = "quorvelane_session";

// kSessionLifetimeSeconds is the life of a session token and of its cookie (15 minutes).
inline constexpr int kSessionLifetimeSeconds = 900;

// secureCookie tells whether cookies carry the Secure flag: true unless COOKIE_SECURE,
// lower-cased, is exactly "false". Read at every call.
bool secureCookie();

// setSessionCookie adds the Set-Cookie header of the session: value `token`, Path "/",
// Max-Age 900, HttpOnly, SameSite Lax, Secure per secureCookie(), no Domain, no Expires.
void setSessionCookie(http::Context& c, std::string_view token);

// clearSessionCookie adds the Set-Cookie header that removes the session cookie: the same
// attributes with an empty value and Max-Age 0.
void clearSessionCookie(http::Context& c);

}  // namespace qv::api
