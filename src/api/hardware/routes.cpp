// The hardware inventory route.
#include "api/hardware/routes.h"

#include "api/hardware/hardware_handlers.h"

namespace qv::api {

// Builds the single inventory row. The deps go unused because the handler is made without a source
// and so reports on the real host.
std::vector<RouteRow> HardwareRoutes(const Deps&) {
  return {
      {RouteGroup::kAuth,
       "GET",
       "/system/hardware",
       MakeGetHardwareInfo(),
       {"System", "Hardware inventory: baseboard, CPU, memory, GPUs, adapters, disks", "",
        "HardwareInfo"}},
  };
}

}  // namespace qv::api
