// The hardware inventory endpoint.
#include "api/hardware/hardware_handlers.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "platform/pci_names.h"
#include "services/hardware_inventory.h"

namespace qv::api {

// Wraps a report source in a handler that builds a new report for each request. An empty source is
// replaced here, because calling an empty std::function would throw.
http::HandlerFunc MakeGetHardwareInfo(HardwareSource source) {
  if (!source) {
    source = [] {
      return services::GetDetailedHardware({}, services::LookupIn(platform::ProcessPciNames()));
    };
  }
  return [source = std::move(source)](http::Context& c) { c.JSON(200, source().ToJSON()); };
}

}  // namespace qv::api
