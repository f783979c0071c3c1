// The sign-in, first-admin set-up and session routes.
#include "api/auth/routes.h"

#include "api/auth/active_sessions.h"
#include "api/auth/google_auth.h"
#include "api/auth/local_auth.h"
#include "api/auth/profile.h"
#include "api/auth/session_answer.h"
#include "api/auth/setup.h"
#include "api/auth/two_factor.h"

namespace qv::api {

// Builds the table that ties each method and path to a handler made from deps, with its
// documentation and, on some rows, a rate limiter or the quick_reads flag. Paths are relative to
// their group: the kAuth row "/profile" is served as PUT /auth/profile, while the kPublic rows
// spell out "/auth" themselves. The handlers are made here, once per call, so whatever they
// capture from deps has to stay alive as long as the routes do. The POST rows that begin or finish
// a sign-in, or create the first administrator, carry RouteLimiter::kLogin.
std::vector<RouteRow> AuthRoutes(const Deps& deps) {
  constexpr auto kPublic = RouteGroup::kPublic;
  constexpr auto kAuth = RouteGroup::kAuth;
  // One object goes to both the callback and the two-factor handler, because a sign-in left
  // pending by the first is finished by the second in a later request. Giving each its own would
  // break that hand-over, and a second call of AuthRoutes starts with a separate one.
  auto google_pending = MakeGooglePendingSignIns();
  // clang-format off
  return {
      {kPublic, "GET", "/auth/google/login", MakeGoogleLogin(deps),
       {"Auth", "Start Google sign-in: redirect to Google"}},
      {kPublic, "GET", "/auth/google/callback", MakeGoogleCallback(deps, google_pending),
       {"Auth", "Finish Google sign-in: redirect to the front end"}},
      {kPublic, "POST", "/auth/google/2fa", MakeGoogleTwoFactor(deps, google_pending),
       {"Auth", "Finish a Google sign-in with the two-factor code", "GenericObject"},
       RouteLimiter::kLogin},
      {kPublic, "POST", "/auth/login", MakeLocalLogin(deps),
       {"Auth", "Sign in with user name and password", "LoginRequest"},
       RouteLimiter::kLogin},
      {kPublic, "POST", "/auth/setup", MakeSetupAdmin(deps),
       {"Auth", "Create the first administrator", "LoginRequest"},
       RouteLimiter::kLogin},
      {.group = kPublic, .method = "GET", .path = "/auth/setup/check",
       .handler = MakeCheckSetupNeeded(deps),
       .doc = {"Auth", "Tell whether the first administrator still has to be created"},
       .quick_reads = true},
      {.group = kAuth, .method = "GET", .path = "/session", .handler = MakeGetSession(deps),
       .doc = {"Auth", "The signed-in user's session", "", "User"}, .quick_reads = true},
      {kAuth, "GET", "/sessions", MakeListActiveSessions(deps),
       {"Auth", "The signed-in user's active sessions, newest first"}},
      {kAuth, "DELETE", "/sessions/:jti", MakeRevokeSession(deps),
       {"Auth", "Revoke one of the signed-in user's sessions", "", "MessageResponse"}},
      {kAuth, "POST", "/logout", MakeLogout(deps),
       {"Auth", "Sign out: revoke the session token and clear the cookie", "", "MessageResponse"}},
      {kAuth, "PUT", "/profile", MakeUpdateProfile(deps),
       {"Auth", "Change the signed-in user's e-mail address", "GenericObject",
        "MessageResponse"}},
      {kAuth, "GET", "/user/2fa/setup", MakeSetup2FA(deps),
       {"Auth", "Start two-factor enrolment: a new pending secret and its otpauth URI"}},
      {kAuth, "POST", "/user/2fa/verify", MakeVerify2FA(deps),
       {"Auth", "Confirm two-factor enrolment with a code", "GenericObject", "MessageResponse"}},
      {kAuth, "POST", "/user/2fa/disable", MakeDisable2FA(deps),
       {"Auth", "Turn two-factor authentication off with a current code", "GenericObject",
        "MessageResponse"}},
  };
  // clang-format on
}

}  // namespace qv::api
