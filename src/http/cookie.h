// Cookies: reading the request's Cookie header and writing Set-Cookie values.
//
//   Cookie c{.name = "sid", .value = "abc", .path = "/", .max_age = 3600,
//            .secure = true, .http_only = true, .same_site = SameSite::kStrict};
//   FormatSetCookie(c);  // "sid=abc; Path=/; Max-Age=3600; HttpOnly; Secure; SameSite=Strict"
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::http {

enum class SameSite { kDefault, kLax, kStrict, kNone };

// Cookie is one Set-Cookie value. `max_age` > 0 sets Max-Age=N, < 0 writes
// Max-Age=0 (delete now), 0 writes no Max-Age (a session cookie). An empty
// `path` or `domain` is left out; kDefault writes no SameSite attribute.
struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  int max_age = 0;
  bool secure = false;
  bool http_only = false;
  SameSite same_site = SameSite::kDefault;
};

// FormatSetCookie writes `c` as a Set-Cookie header value. The value is used
// as given (Context::SetCookie escapes it first); a value holding a blank or a
// comma is written in double quotes; bytes that may not appear in a cookie
// value (controls, '"', ';', '\\') are dropped. Returns "" when the name is not
// a valid token.
std::string FormatSetCookie(const Cookie& c);

// ParseCookieHeader reads "a=1; b=2" into name/value pairs in order. Values in
// double quotes lose them; pairs with an invalid name are skipped.
std::vector<std::pair<std::string, std::string>> ParseCookieHeader(std::string_view header);

}  // namespace qv::http
