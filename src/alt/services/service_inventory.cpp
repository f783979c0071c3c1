// GetActiveServices of quorvelane-alt: the panel's API and front end run under pm2, Apache
// under systemd, catalogue packages of the docker type under docker, all others under systemd.
#include "services/service_inventory.h"

#include <chrono>
#include <map>
#include <string>

#include "logging/logger.h"
#include "services/lifecycle.h"
#include "services/managed_processes.h"
#include "services/package_catalog_source.h"
#include "services/service_control.h"

namespace qv::services {
namespace {

// Maps the display name, which becomes the key in the result, to the pm2 process name used for the
// lookup.
const std::map<std::string, std::string>& PM2CoreServices() {
  static const std::map<std::string, std::string> kServices = {
      {"Quorvelane API", "quorvelane-api"},
      {"Quorvelane Frontend", "quorvelane-frontend"},
  };
  return kServices;
}

const std::map<std::string, std::string>& SystemdCoreServicesHere() {
  static const std::map<std::string, std::string> kServices = {
      {"Apache2 Web Server", "apache2"},
  };
  return kServices;
}

}  // namespace

// Core services are entered first and packages after them, so a package whose label equals a core
// display name replaces that entry.
ServiceStatusMap GetActiveServices() {
  ServiceStatusMap out;
  // One process list and one instant serve all pm2 entries, so their uptimes are measured against
  // the same moment.
  const PM2ProcessMap processes = GetPM2Services();
  const auto now = std::chrono::system_clock::now();
  for (const auto& [display, process] : PM2CoreServices()) {
    ServiceInfo info = GetPM2ServiceInfo(processes, process, now);
    out[display] = ServiceStatus{info.status, info.uptime, info.version, "pm2", process};
  }
  for (const auto& [display, unit] : SystemdCoreServicesHere()) {
    ServiceInfo info = GetServiceInfo(unit);
    out[display] = ServiceStatus{info.status, info.uptime, info.version, "systemd", unit};
  }

  auto packages = LoadPackageCatalog();
  if (!packages) {
    logging::Default().Info("[services] unable to load package catalog",
                            {{"error", packages.error()}});
    // A catalogue that cannot be loaded costs only the package entries; the core services are
    // still returned.
    return out;
  }
  for (const auto& p : *packages) {
    if (p.Status != "installed" && p.Status != "running") continue;
    // A package without a service name is looked up by its own name: Name "redis" with an empty
    // ServiceName gives the unit "redis".
    const std::string unit = p.ServiceName.empty() ? p.Name : p.ServiceName;
    const bool docker = p.ServiceType == "docker";
    ServiceInfo info = docker ? GetDockerServiceInfo(unit) : GetServiceInfo(unit);
    // Applies to packages alone; a core service keeps the "-" it was given.
    if (info.version == "-") info.version = "latest";
    // Keyed by label, so of two packages with the same label the later one stays.
    out[p.Label] = ServiceStatus{info.status, info.uptime, info.version,
                                 docker ? "docker" : "systemd", unit};
  }
  return out;
}

}  // namespace qv::services
