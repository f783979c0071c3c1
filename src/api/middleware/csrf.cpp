// The double-submit CSRF check and token issue.
#include "api/middleware/csrf.h"

#include <openssl/crypto.h>

#include <string>

#include "api/auth/session_cookie.h"
#include "api/auth/session_token.h"
#include "api/errors.h"
#include "base/random.h"
#include "base/text.h"
#include "config/settings.h"
#include "logging/logger.h"

namespace qv::api {
namespace {

constexpr int kCSRFMaxAgeSeconds = 3600;

bool CheckedMethod(std::string_view m) { return m == "POST" || m == "PUT" || m == "DELETE"; }

bool SameBytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool CSRFDisabled() { return config::CSRFDisabled(); }

http::HandlerFunc CSRFMiddleware(const Deps& deps) {
  return [key = deps.session_key](http::Context& c) {
    // Reads pass first, so that they cost no token check here. A request with a valid session
    // token in its bearer header is not driven by a browser's cookies and passes too.
    if (!CheckedMethod(c.Method())) return;
    if (bearerSessionValid(KeyOr(key), c)) return;
    const std::string header = c.GetHeader("X-CSRF-Token");
    if (!header.empty()) {
      if (auto cookie = c.Cookie(kCSRFCookieName); cookie && SameBytes(header, *cookie)) return;
    }
    logging::Default().Warn("CSRF validation failed",
                            {{"method", c.Method()}, {"path", c.Path()}, {"ip", c.ClientIP()}});
    c.AbortWithStatusJSON(403, nlohmann::ordered_json{{"error", "Invalid CSRF token"}});
  };
}

void issueCSRFToken(http::Context& c) {
  auto token = base::RandomHex(32);
  if (!token) return InternalError(c, "Failed to generate CSRF token");
  c.SetCookie(http::Cookie{.name = std::string(kCSRFCookieName),
                           .value = *token,
                           .path = "/",
                           .domain = "",
                           .max_age = kCSRFMaxAgeSeconds,
                           .secure = secureCookie(),
                           .http_only = false,
                           .same_site = http::SameSite::kStrict});
  c.JSON(200, nlohmann::ordered_json{{"csrf_token", *token}});
}

}  // namespace qv::api
