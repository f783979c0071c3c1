// The issuer, discovery document, key set and session reading of the OpenID Connect provider.
#include "api/oidc/discovery.h"

#include "api/auth/google_auth.h"
#include "api/auth/session_token.h"
#include "api/oidc/provider.h"
#include "config/settings.h"

namespace qv::api {

// Answers what a client needs to find and check the provider: the issuer, the endpoint addresses
// derived from it and the public signing key. The issuer is worked out again for each request,
// from the configuration or else from the request itself. The session reader at the end is
// separate from these handlers; it turns the outcome of the session token checks into a user or
// one of two kinds of error.
std::string getOIDCIssuer(const http::Context& c) {
  std::string issuer = config::OIDCIssuer();
  while (!issuer.empty() && issuer.back() == '/') issuer.pop_back();
  // The test comes after the trimming, so a setting made only of slashes, such as "//", also falls
  // through to the request's base URL.
  if (!issuer.empty()) return issuer;
  return getBaseURL(c);
}

http::HandlerFunc MakeOIDCDiscovery(const Deps&) {
  return [](http::Context& c) {
    const std::string i = getOIDCIssuer(c);
    const std::string base = i + "/api/v1/public/oidc";
    // The inner lists hold plain strings and not pairs, so nlohmann makes them arrays even with a
    // single element: {"code"} becomes ["code"].
    c.JSON(200, nlohmann::json{
                    {"issuer", i},
                    {"authorization_endpoint", base + "/authorize"},
                    {"token_endpoint", base + "/token"},
                    {"userinfo_endpoint", base + "/userinfo"},
                    {"jwks_uri", base + "/jwks"},
                    {"revocation_endpoint", base + "/revoke"},
                    {"introspection_endpoint", base + "/introspect"},
                    {"response_types_supported", {"code"}},
                    {"subject_types_supported", {"public"}},
                    {"id_token_signing_alg_values_supported", {"RS256"}},
                    {"scopes_supported", {"openid", "profile", "email"}},
                    {"token_endpoint_auth_methods_supported",
                     {"client_secret_post", "client_secret_basic"}},
                    {"claims_supported",
                     {"sub", "iss", "aud", "exp", "iat", "name", "email", "picture", "role"}},
                    {"code_challenge_methods_supported", {"S256", "plain"}},
                });
  };
}

http::HandlerFunc MakeOIDCJwks(const Deps& deps) {
  return [provider = deps.oidc](http::Context& c) {
    // A provider can exist without a key, for instance after key generation failed, so both
    // conditions are tested before JWK() is used.
    if (provider == nullptr || !provider->HasKey()) {
      return c.JSON(503, nlohmann::json{{"error", "OIDC keys not initialized"}});
    }
    nlohmann::json keys = nlohmann::json::array();
    keys.push_back(provider->JWK());
    c.JSON(200, nlohmann::json{{"keys", keys}});
  };
}

std::expected<SessionUser, SessionReadError> extractUserIDFromJWT(const SessionKey& key,
                                                                  std::string_view token) {
  auto claims = validateSessionToken(key, token);
  if (!claims) {
    // A missing key is a fault of the server's setup and keeps its own kind; the other validation
    // failures are merged into one refusal, so the caller cannot tell them apart.
    if (claims.error().kind == SessionError::Kind::kNoSigningKey) {
      return std::unexpected(SessionReadError{SessionReadError::Kind::kNoKey, "no signing key"});
    }
    return std::unexpected(SessionReadError{SessionReadError::Kind::kRefused, "invalid token"});
  }
  auto user_id = sessionUserID(*claims);
  if (!user_id) {
    return std::unexpected(
        SessionReadError{SessionReadError::Kind::kRefused, "no user_id in claims"});
  }
  // The claims are moved out, so `claims` must not be read after this point.
  return SessionUser{*user_id, std::move(*claims)};
}

}  // namespace qv::api
