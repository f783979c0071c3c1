// The service list endpoint.
#include "api/services/services_handlers.h"

#include <nlohmann/json.hpp>

#include "services/service_inventory.h"

namespace qv::api {

void getServices(http::Context& c) {
  c.JSON(200, services::ServiceStatusMapToJSON(services::GetActiveServices()));
}

}  // namespace qv::api
