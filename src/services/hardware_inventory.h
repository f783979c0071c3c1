// The host's hardware inventory report: baseboard, CPU, memory, graphics cards, physical network
// adapters and block devices, read afresh on every call.
//
//   models::HardwareReport r = services::GetDetailedHardware({},
//   LookupIn(platform::ProcessPciNames()));
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "models/hardware.h"
#include "platform/host_roots.h"
#include "platform/pci_names.h"

namespace qv::services {

// PciNameLookup names PCI vendors and devices; each function answers nullopt when the name is
// unknown. Both must be set.
struct PciNameLookup {
  std::function<std::optional<std::string>(uint16_t vendor)> vendor;
  std::function<std::optional<std::string>(uint16_t vendor, uint16_t device)> product;
};

// LookupIn names devices from `names`, which must outlive the lookup.
PciNameLookup LookupIn(platform::PciNames& names);

// GetDetailedHardware fills the report section by section from the host under `roots`, naming
// PCI devices with `names`. A section that cannot be read or lists nothing stays empty while the
// others are filled; the baseboard texts are then "". CPU: vendor and model of the first
// package, cores and threads summed over all. Memory: MemTotal, banks 0, type "". Graphics
// cards without PCI identity are skipped; vendor and product default to "Unknown". Virtual
// network adapters are skipped; vendor and product are "Unknown" unless the adapter's PCI
// address is in the PCI device list and the database names it. Never fails, logs nothing.
models::HardwareReport GetDetailedHardware(const platform::HostRoots& roots,
                                           const PciNameLookup& names);

}  // namespace qv::services
