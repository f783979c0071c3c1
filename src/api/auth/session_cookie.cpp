// The session cookie and the Secure-flag rule.
#include "api/auth/session_cookie.h"

#include <string>

#include "config/settings.h"
#include "http/cookie.h"

namespace qv::api {
namespace {

// Builds the session cookie for both setting and clearing it. A browser replaces or removes a
// cookie only when name, domain and path match, so sharing one builder keeps the removal aimed at
// the cookie that was set.
http::Cookie SessionCookie(std::string_view value, int max_age) {
  return http::Cookie{.name = std::string(kSessionCookieName),
                      .value = std::string(value),
                      .path = "/",
                      .domain = "",
                      .max_age = max_age,
                      .secure = secureCookie(),
                      .http_only = true,
                      .same_site = http::SameSite::kLax};
}

}  // namespace

bool secureCookie() { return config::CookieSecure(); }

void setSessionCookie(http::Context& c, std::string_view token) {
  // The token's exp claim is computed from the same constant, so cookie and token run out
  // together.
  c.SetCookie(SessionCookie(token, kSessionLifetimeSeconds));
}

void clearSessionCookie(http::Context& c) {
  // A negative max_age is written as Max-Age=0.
  c.SetCookie(SessionCookie("", -1));
}

}  // namespace qv::api
