// The service control endpoint (POST /admin/services/:name/control). Its translation unit is
// replaced in the other program, where pm2 failures do not fall back to systemd.
#pragma once

#include "api/deps.h"
#include "http/context.h"

namespace qv::api {

// controlService starts, stops or restarts the service of the path's `name` (or of the body's
// "process"): through pm2 when "managed_by" is exactly "pm2", falling back to systemd (with a
// warning) when pm2 fails; through systemd otherwise. Answers as ReplyControlResult says;
// a bad body answers 400. The audit row goes to `db`.
void controlService(http::Context& c, db::Database* db);

// MakeControlService makes controlService over deps.db.
http::HandlerFunc MakeControlService(const Deps& deps);

}  // namespace qv::api
