// The hardware inventory endpoint (GET /auth/system/hardware).
#pragma once

#include <functional>

#include "http/context.h"
#include "models/hardware.h"

namespace qv::api {

// HardwareSource builds one inventory report.
using HardwareSource = std::function<models::HardwareReport()>;

// MakeGetHardwareInfo makes GetHardwareInfo: 200 with the report of `source` (the real host,
// named from the system PCI database, when empty). Never fails.
http::HandlerFunc MakeGetHardwareInfo(HardwareSource source = {});

}  // namespace qv::api
