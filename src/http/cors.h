// Cross-origin resource sharing: checking the Origin of requests and
// answering preflights.
//
//   CorsSettings s{.allow_origins = {"https://panel.example", "http://*.lan"},
//                  .allow_methods = {"GET", "POST"}, .allow_headers = {"Content-Type"},
//                  .expose_headers = {"Content-Length"}, .allow_credentials = true};
//   auto mw = Cors(s);
//   if (!mw) Fatal(mw.error());   // "bad origin: origins must contain '*' or include
//   http://,https://" engine.Use(*mw);
//
// Per request (engine-wide middleware):
//   - no Origin header, or an Origin equal to "http://" or "https://" + Host:
//     not a cross-origin request; passed on untouched;
//   - an Origin not allowed: 403 with an empty body, chain aborted (for every
//     method, not only preflights);
//   - OPTIONS (a preflight): 204 with Access-Control-Allow-Credentials,
//     -Allow-Methods, -Allow-Headers, -Max-Age (when set), Vary (Origin,
//     Access-Control-Request-Method, Access-Control-Request-Headers) and
//     Access-Control-Allow-Origin echoing the origin; chain aborted;
//   - any other method: Access-Control-Allow-Credentials, -Expose-Headers,
//     "Vary: Origin" and Access-Control-Allow-Origin echoing the origin, then
//     the chain goes on.
// With the origin "*" every origin is allowed and "Access-Control-Allow-Origin:
// *" is sent instead of the echo (and no Vary).
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"

namespace qv::http {

struct CorsSettings {
  // allow_origins are full origins ("https://a.example:8443"), "*" for all,
  // or patterns with one "*" standing for any text ("https://*.example").
  // Compared without regard to letter case.
  std::vector<std::string> allow_origins;
  std::vector<std::string> allow_methods;
  std::vector<std::string> allow_headers;
  std::vector<std::string> expose_headers;
  bool allow_credentials = false;
  // max_age is sent as Access-Control-Max-Age on preflights when set.
  std::optional<std::chrono::seconds> max_age;
};

// Validate checks the settings: at least one origin; every origin holds a "*"
// or begins with "http://" or "https://" (an empty item fails too), which
// fails with exactly "bad origin: origins must contain '*' or include
// http://,https://"; a pattern holds at most one "*".
[[nodiscard]] std::expected<void, std::string> Validate(const CorsSettings& settings);

// OriginAllowed tells whether `origin` matches the settings' origins.
bool OriginAllowed(const CorsSettings& settings, std::string_view origin);

// Cors validates `settings` and returns the middleware, or Validate's error.
[[nodiscard]] std::expected<HandlerFunc, std::string> Cors(CorsSettings settings);

}  // namespace qv::http
