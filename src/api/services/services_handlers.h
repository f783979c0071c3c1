// The service list endpoint (GET /auth/services and /admin/services).
#pragma once

#include "http/context.h"

namespace qv::api {

// getServices answers 200 with the managed services as one JSON object: display name →
// {"status", "uptime", "version", "managed_by", "process"}. Never fails.
void getServices(http::Context& c);

}  // namespace qv::api
