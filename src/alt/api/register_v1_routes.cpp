// The route table quorvelane-alt registers under each API prefix: the whole table but the
// two-factor rows (enrolment and the second step of a Google sign-in), which this program does
// not offer, and the read of one pending action (approving and rejecting stay).
#include "api/routes.h"

namespace qv::api {

void registerV1Routes(http::RouterGroup& prefix, const Deps& deps) {
  const RouteExclusions left_out = {
      {RouteGroup::kAuth, "GET", "/user/2fa/setup"},
      {RouteGroup::kAuth, "POST", "/user/2fa/verify"},
      {RouteGroup::kAuth, "POST", "/user/2fa/disable"},
      {RouteGroup::kPublic, "POST", "/auth/google/2fa"},
      {RouteGroup::kAdmin, "GET", "/actions/:id"},
  };
  RegisterRouteTable(prefix, V1RouteTable(deps, left_out), deps);
}

}  // namespace qv::api
