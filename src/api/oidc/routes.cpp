// The OpenID Connect provider's routes.
#include "api/oidc/routes.h"

#include "api/oidc/authorize.h"
#include "api/oidc/clients.h"
#include "api/oidc/device.h"
#include "api/oidc/discovery.h"
#include "api/oidc/token.h"

namespace qv::api {

// Builds the tables that tie each provider endpoint's method and path to a handler, an access
// group and a descriptive text. The Make functions run once, while the table is built, and each
// row carries the handler it got, so anything a handler needs must already be in deps by then. Row
// fields are given by position with the limiter last, so a row that omits it keeps the default of
// RouteRow. Paths in the first table are relative to the prefix the caller mounts them under,
// while the second table's path is complete.
std::vector<RouteRow> OIDCRoutes(const Deps& deps) {
  constexpr auto kPublic = RouteGroup::kPublic;
  constexpr auto kAuth = RouteGroup::kAuth;
  constexpr auto kAdmin = RouteGroup::kAdmin;
  constexpr auto kOIDC = RouteLimiter::kOIDC;
  // clang-format off
  return {
      {kPublic, "GET", "/oidc/jwks", MakeOIDCJwks(deps),
       {"OIDC", "The provider's public signing keys (JWKS)"}},
      {kPublic, "GET", "/oidc/authorize", MakeOIDCAuthorize(deps),
       {"OIDC", "Authorization endpoint: redirect to login, consent or the client"}, kOIDC},
      {kPublic, "POST", "/oidc/token", MakeOIDCToken(deps),
       {"OIDC", "Token endpoint: authorization code, refresh token or device code"}, kOIDC},
      {kPublic, "GET", "/oidc/userinfo", MakeOIDCUserInfo(deps),
       {"OIDC", "The signed-in user's claims for an access token"}, kOIDC},
      {kPublic, "POST", "/oidc/revoke", MakeOIDCRevoke(deps),
       {"OIDC", "Revoke a refresh token"}, kOIDC},
      {kPublic, "POST", "/oidc/introspect", MakeOIDCIntrospect(deps),
       {"OIDC", "Tell whether a token is active"}, kOIDC},
      {kPublic, "POST", "/oidc/device/authorize", MakeOIDCDeviceAuthorize(deps),
       {"OIDC", "Start a device authorization: device code and user code"}, kOIDC},
      {kAuth, "POST", "/oidc/consent", MakeOIDCConsent(deps),
       {"OIDC", "Approve or deny an authorization request", "GenericObject"}},
      {kAuth, "POST", "/oidc/device/verify", MakeOIDCDeviceVerify(deps),
       {"OIDC", "Show the pending device request of a user code", "GenericObject"}},
      {kAuth, "POST", "/oidc/device/consent", MakeOIDCDeviceConsent(deps),
       {"OIDC", "Approve or deny a device request", "GenericObject"}},
      {kAdmin, "GET", "/oidc/clients", MakeGetOIDCClients(deps),
       {"OIDC", "The registered OpenID Connect clients"}},
      {kAdmin, "POST", "/oidc/clients", MakeCreateOIDCClient(deps),
       {"OIDC", "Register a client; its secret is shown once", "GenericObject"}},
      {kAdmin, "DELETE", "/oidc/clients/:id", MakeDeleteOIDCClient(deps),
       {"OIDC", "Delete a client and revoke its tokens", "", "MessageResponse"}},
  };
  // clang-format on
}

// Kept apart from the prefixed rows because OpenID Connect clients look for this document at a
// fixed well-known path after the issuer's URL. Under the API prefix they would not find it there.
std::vector<RouteRow> OIDCRootRoutes(const Deps& deps) {
  // clang-format off
  return {
      {RouteGroup::kPublic, "GET", "/.well-known/openid-configuration", MakeOIDCDiscovery(deps),
       {"OIDC", "OpenID Connect discovery document"}},
  };
  // clang-format on
}

}  // namespace qv::api
