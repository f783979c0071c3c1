// JSON form of the service status map.
#include "services/service_status.h"

namespace qv::services {

nlohmann::ordered_json ServiceStatus::ToJSON() const {
  return nlohmann::ordered_json{{"status", status},
                                {"uptime", uptime},
                                {"version", version},
                                {"managed_by", managed_by},
                                {"process", process}};
}

nlohmann::ordered_json ServiceStatusMapToJSON(const ServiceStatusMap& services) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [name, entry] : services) out[name] = entry.ToJSON();
  return out;
}

}  // namespace qv::services
