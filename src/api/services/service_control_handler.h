// The service control endpoint (POST /admin/services/:name/control). Its translation unit is
// replaced in the other program, where pm2 failures do not fall back to systemd.
#pragma once

#include "http/context.h"

namespace qv::api {

// controlService starts, stops or restarts the service of the path's `name` (or of the body's
// "process"): through pm2 when "managed_by" is exactly "pm2", falling back to systemd (with a
// warning) when pm2 fails; through systemd otherwise. Answers as ReplyControlResult says;
// a bad body answers 400.
void controlService(http::Context& c);

}  // namespace qv::api
