// Audit events filled from the request: the caller (id from the session gate, user name from
// the users table) and the client (address and User-Agent), so a handler names only what it did.
//
//   db::RecordAudit(db, AuditEventFrom(db, c, "service_restart", "service", name, managed_by));
#pragma once

#include <string_view>

#include "db/audit.h"
#include "http/context.h"

namespace qv::api {

// AuditEventFrom returns the event of `action` on `target_type`/`target_id` by the signed-in
// caller of `c`: user_id from the request context (0 when absent), username read from the
// users table of `db` ("" when there is no database or no such user), the client address by the
// engine's rule, and the User-Agent header.
db::AuditEvent AuditEventFrom(db::Database* db, http::Context& c, std::string_view action,
                              std::string_view target_type, std::string_view target_id,
                              std::string_view detail = "");

}  // namespace qv::api
