// The service listing and control routes.
#include "api/services/routes.h"

#include "api/services/service_control_handler.h"
#include "api/services/services_handlers.h"

namespace qv::api {

// Both list rows share one document text and one handler, so the auth and admin groups give the
// same answer behind different gates. Control is registered under the admin group alone, with its
// handler built over the dependencies.
std::vector<RouteRow> ServicesRoutes(const Deps& deps) {
  const RouteDoc list_doc = {"Services", "List the managed services with state, uptime and version",
                             "", "ServiceMap"};
  // clang-format off
  return {
      {RouteGroup::kAuth, "GET", "/services", getServices, list_doc},
      {RouteGroup::kAdmin, "GET", "/services", getServices, list_doc},
      {RouteGroup::kAdmin, "POST", "/services/:name/control", MakeControlService(deps),
       {"Services", "Start, stop or restart a service", "ServiceControlRequest",
        "MessageResponse"}},
  };
  // clang-format on
}

}  // namespace qv::api
