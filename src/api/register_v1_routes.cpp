// The route table this build registers under each API prefix: the whole table. Kept alone in
// its unit so that a build serving fewer routes can supply its own with an exclusion set.
#include "api/routes.h"

namespace qv::api {

void registerV1Routes(http::RouterGroup& prefix, const Deps& deps) {
  RegisterRouteTable(prefix, V1RouteTable(deps), deps);
}

}  // namespace qv::api
