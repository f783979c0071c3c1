// The service status map: which managed services exist and in what state they are, as the
// service list endpoint, the WebSocket hub and the self-heal worker read it.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace qv::services {

// ServiceStatus is one managed service's entry.
struct ServiceStatus {
  std::string status;      // "running", "stopped" or "error"
  std::string uptime;      // as FormatDuration writes it; "-" when not running or not known
  std::string version;     // "-" for core units, "latest" for packages without one
  std::string managed_by;  // "systemd" (the other build also has "pm2" and "docker")
  std::string process;     // the unit or process name that was asked

  bool operator==(const ServiceStatus&) const = default;

  // ToJSON writes "status", "uptime", "version", "managed_by", "process" in that order.
  nlohmann::ordered_json ToJSON() const;
};

// ServiceStatusMap maps display names to entries, in ascending order of the name.
using ServiceStatusMap = std::map<std::string, ServiceStatus>;

// ServiceStatusMapToJSON writes the map as one object, keys in ascending order.
nlohmann::ordered_json ServiceStatusMapToJSON(const ServiceStatusMap& services);

}  // namespace qv::services
