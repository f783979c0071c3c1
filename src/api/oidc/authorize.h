// The browser side of the provider's authorization-code flow: the authorization endpoint and
// the consent decision posted by the front end's consent page.
//
//   GET  /public/oidc/authorize   OIDCAuthorize  307 to the login page, the consent page
//                                                ("/oauth/consent?..."), or the client's
//                                                redirect URI with a code
//   POST /auth/oidc/consent       OIDCConsent    {"redirect_uri": A, "redirect_url": A}
//
// A `nonce` sent to the authorization endpoint is kept in the provider's memo beside the code
// and comes back in that code's id token. When the consent page is shown, it receives the nonce
// as a query parameter and posts it back in the consent body.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "api/deps.h"
#include "http/context.h"

namespace qv::api {

// kDefaultOIDCScope is the scope of a request that names none.
inline constexpr std::string_view kDefaultOIDCScope = "openid profile email";

// validateOIDCScopes keeps the supported words of `requested` (openid, profile, email; exact
// case) once each, in the order given: "" or blanks give kDefaultOIDCScope, nothing kept gives
// "openid".
std::string validateOIDCScopes(std::string_view requested);

// isAllowedRedirectURI tells whether `uri` equals, byte for byte, one element of the stored
// JSON list `stored`; false when the list does not decode.
bool isAllowedRedirectURI(std::string_view uri, std::string_view stored);

// ScopeCovered tells whether every word of `requested` is a word of `granted`.
bool ScopeCovered(std::string_view requested, std::string_view granted);

// CodeRedirect is R + ("?" or "&") + "code=" + code, and DenialRedirect R + separator +
// "error=access_denied&error_description=User+denied+access"; each + "&state=" + the
// query-escaped state when the state is not empty.
std::string CodeRedirect(std::string_view redirect_uri, std::string_view code,
                         std::string_view state);
std::string DenialRedirect(std::string_view redirect_uri, std::string_view state);

// AuthCodeRequest is what a code is issued for.
struct AuthCodeRequest {
  std::string client_id;
  int64_t user_id = 0;
  std::string redirect_uri;
  std::string scope;  // already validated
  std::string code_challenge;
  std::string code_challenge_method;
  std::string nonce;  // "" when none was sent
};

// generateAndStoreAuthCode draws a code (32 random bytes in hex), stores it for 600 seconds
// (its digest; expires_at in local RFC 3339 text) and remembers the nonce beside it.
[[nodiscard]] std::expected<std::string, std::string> generateAndStoreAuthCode(
    const Deps& deps, const AuthCodeRequest& req);

http::HandlerFunc MakeOIDCAuthorize(const Deps& deps);
http::HandlerFunc MakeOIDCConsent(const Deps& deps);

}  // namespace qv::api
