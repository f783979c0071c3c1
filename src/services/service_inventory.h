// The list of services the panel manages, with their state. This program asks systemd for the
// core units and the catalogue's packages; the other program defines GetActiveServices in its
// own translation unit with its own managers.
#pragma once

#include "services/service_status.h"

namespace qv::services {

// GetActiveServices returns every managed service under its display name: the core units of
// SystemdCoreServices(), then each catalogue package whose status is "installed" or "running"
// under its label (unit = service_name, or name when that is empty; version "latest" in place
// of "-"), a package replacing a core entry of the same name. A catalogue that cannot be read
// is logged ("[services] unable to load package catalog") and leaves the core units only.
// Never fails; runs one to three systemctl commands per service, nothing cached.
ServiceStatusMap GetActiveServices();

}  // namespace qv::services
