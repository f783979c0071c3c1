// GetActiveServices of this program: every managed service is a systemd unit. Kept alone in
// its translation unit because the other program replaces it.
#include "services/service_inventory.h"

#include "logging/logger.h"
#include "services/lifecycle.h"
#include "services/package_catalog_source.h"
#include "services/service_control.h"
#include "services/service_units.h"

namespace qv::services {

ServiceStatusMap GetActiveServices() {
  ServiceStatusMap out;
  for (const auto& [display, unit] : SystemdCoreServices()) {
    ServiceInfo info = GetServiceInfo(unit);
    out[display] = ServiceStatus{info.status, info.uptime, info.version, "systemd", unit};
  }

  auto packages = LoadPackageCatalog();
  if (!packages) {
    logging::Default().Info("[services] unable to load package catalog",
                            {{"error", packages.error()}});
    return out;
  }
  for (const auto& p : *packages) {
    if (p.Status != "installed" && p.Status != "running") continue;
    const std::string unit = p.ServiceName.empty() ? p.Name : p.ServiceName;
    ServiceInfo info = GetServiceInfo(unit);
    if (info.version == "-") info.version = "latest";
    out[p.Label] = ServiceStatus{info.status, info.uptime, info.version, "systemd", unit};
  }
  return out;
}

}  // namespace qv::services
