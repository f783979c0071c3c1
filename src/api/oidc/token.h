// The provider's back-channel endpoints, called by registered applications: token exchange
// (authorization code, refresh token, device code), userinfo, revocation and introspection.
//
//   POST /public/oidc/token        OIDCToken       form: grant_type, client credentials, ...
//   GET  /public/oidc/userinfo     OIDCUserInfo    Authorization: Bearer <provider token>
//   POST /public/oidc/revoke       OIDCRevoke      form: client credentials, token
//   POST /public/oidc/introspect   OIDCIntrospect  form: client credentials, token,
//                                                  token_type_hint
//
// Parameters are form fields of the body (URL-encoded or multipart), never the query. Client
// credentials are the form's client_id and client_secret; with no form client_id, the HTTP
// Basic user and password. When the form names the same client as the Basic user and carries
// no secret, the Basic password is the secret (clients commonly send both); otherwise the form
// wins. Errors are OAuth error objects {"error": ..., "error_description": ...}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/deps.h"
#include "http/context.h"

namespace qv::api {

// kDeviceCodeGrant is the grant type of the device flow.
inline constexpr std::string_view kDeviceCodeGrant = "urn:ietf:params:oauth:grant-type:device_code";

// verifyPKCE: an empty verifier fails; method "" or "plain" compares the verifier with the
// challenge; "S256" compares base64url(SHA-256(verifier)) without padding; any other fails.
bool verifyPKCE(std::string_view verifier, std::string_view challenge, std::string_view method);

// ClientAuthMode: the token endpoint lets an empty client identifier fail its lookup; revocation
// and introspection answer it with 401 "client authentication required" first.
enum class ClientAuthMode { kToken, kRequireID };

// authenticateOIDCClient checks the request's client credentials and answers the client
// identifier; on failure it has written 401 {"error": "invalid_client", ...} with `status`
// (the device endpoint answers 400) and answers nullopt.
std::optional<std::string> authenticateOIDCClient(const Deps& deps, http::Context& c,
                                                  ClientAuthMode mode, int status = 401);

// issueOIDCTokens answers 200 with a new token set for the user and client: RS256 id token and
// access token (3600 s; header kid), a refresh token (30 days, stored as its digest) and the
// scope; `nonce`, when not empty, is the id token's nonce claim. Failures answer 500
// {"error": "server_error"} (logged).
void issueOIDCTokens(const Deps& deps, http::Context& c, const std::string& client_id,
                     int64_t user_id, const std::string& scope, const std::string& nonce = "");

http::HandlerFunc MakeOIDCToken(const Deps& deps);
http::HandlerFunc MakeOIDCUserInfo(const Deps& deps);
http::HandlerFunc MakeOIDCRevoke(const Deps& deps);
http::HandlerFunc MakeOIDCIntrospect(const Deps& deps);

}  // namespace qv::api
