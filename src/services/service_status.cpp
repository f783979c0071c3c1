// JSON form of the service status map.
#include "services/service_status.h"

#include <nlohmann/json.hpp>

namespace qv::services {

nlohmann::ordered_json ServiceStatus::ToJSON() const {
  // A map on the wire: keys in ascending byte order.
  return nlohmann::ordered_json{{"managed_by", managed_by},
                                {"process", process},
                                {"status", status},
                                {"uptime", uptime},
                                {"version", version}};
}

nlohmann::ordered_json ServiceStatusMapToJSON(const ServiceStatusMap& services) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [name, entry] : services) out[name] = entry.ToJSON();
  return out;
}

}  // namespace qv::services
