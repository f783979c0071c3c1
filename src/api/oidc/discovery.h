// The provider's issuer, its discovery document and published key set, and the reading of a
// panel session for the authorization endpoint.
//
//   GET /.well-known/openid-configuration   OIDCDiscovery (root; no session, no limit)
//   GET /public/oidc/jwks                   OIDCJwks
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "api/auth/session_key.h"
#include "api/deps.h"
#include "http/context.h"

namespace qv::api {

// getOIDCIssuer is OIDC_ISSUER, read at every call, without trailing "/" characters, when it is
// set and not empty; else getBaseURL of the request.
std::string getOIDCIssuer(const http::Context& c);

// MakeOIDCDiscovery answers 200 with the fourteen members of the discovery document; every
// endpoint is the issuer + "/api/v1/public/oidc/...", whichever prefix was used.
http::HandlerFunc MakeOIDCDiscovery(const Deps& deps);

// MakeOIDCJwks answers 200 {"keys": [the provider's JWK]}, or 503
// {"error": "OIDC keys not initialized"} without a key.
http::HandlerFunc MakeOIDCJwks(const Deps& deps);

// SessionUser is the user a panel session token names, with the token's claims.
struct SessionUser {
  int64_t user_id = 0;
  nlohmann::json claims;
};

// SessionReadError: kNoKey when JWT_SECRET is missing (the caller answers 500); else a refused
// token, `message` "invalid token" (bad, expired or not HMAC-signed) or "no user_id in claims".
struct SessionReadError {
  enum class Kind { kNoKey, kRefused };
  Kind kind = Kind::kRefused;
  std::string message;
};

// extractUserIDFromJWT reads a panel session token by validateSessionToken's checks (HMAC
// family only, exp/nbf) and answers its numeric user_id claim truncated to an integer. It checks
// neither the revocation list nor the client binding.
[[nodiscard]] std::expected<SessionUser, SessionReadError> extractUserIDFromJWT(
    const SessionKey& key, std::string_view token);

}  // namespace qv::api
