// The device flow: a device asks for a device code and a short user code, the user decides on
// the front end's device page ("/oauth/device"), and the device polls the token endpoint.
//
//   POST /public/oidc/device/authorize  OIDCDeviceAuthorize  form: client credentials, scope
//   POST /auth/oidc/device/verify       OIDCDeviceVerify     {"user_code"}
//   POST /auth/oidc/device/consent      OIDCDeviceConsent    {"user_code", "approved"}
//   POST /public/oidc/token with grant_type urn:ietf:params:oauth:grant-type:device_code
#pragma once

#include <string>

#include "api/deps.h"
#include "http/context.h"

namespace qv::api {

// kUserCodeAlphabet is the alphabet of user codes (no vowels, no Y, no 0 or 1).
inline constexpr std::string_view kUserCodeAlphabet = "BCDFGHJKLMNPQRSTVWXZ23456789";

// generateUserCode draws eight characters of kUserCodeAlphabet, uniformly and independently,
// and writes them as XXXX-XXXX.
[[nodiscard]] std::expected<std::string, std::string> generateUserCode();

// handleDeviceCodeExchange is the device-code grant after the token endpoint authenticated
// `client_id`: invalid_grant (no row, another client's, gone), expired_token,
// authorization_pending, access_denied, or the token set for the one poll whose deletion of
// the approved row succeeded.
void handleDeviceCodeExchange(const Deps& deps, http::Context& c, const std::string& client_id);

http::HandlerFunc MakeOIDCDeviceAuthorize(const Deps& deps);
http::HandlerFunc MakeOIDCDeviceVerify(const Deps& deps);
http::HandlerFunc MakeOIDCDeviceConsent(const Deps& deps);

}  // namespace qv::api
