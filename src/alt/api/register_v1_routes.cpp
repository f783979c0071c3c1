// The route table quorvelane-alt registers under each API prefix: the whole table but the
// two-factor rows (enrolment and the second step of a Google sign-in), which this program does
// not offer.
#include "api/routes.h"

namespace qv::api {

void registerV1Routes(http::RouterGroup& prefix, const Deps& deps) {
  const RouteExclusions without_two_factor = {
      {RouteGroup::kAuth, "GET", "/user/2fa/setup"},
      {RouteGroup::kAuth, "POST", "/user/2fa/verify"},
      {RouteGroup::kAuth, "POST", "/user/2fa/disable"},
      {RouteGroup::kPublic, "POST", "/auth/google/2fa"},
  };
  RegisterRouteTable(prefix, V1RouteTable(deps, without_two_factor), deps);
}

}  // namespace qv::api
