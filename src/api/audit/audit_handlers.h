// The audit-log endpoint: administrators page through the admin audit trail.
//
//   GET /admin/audit-log?limit=&offset=&action=&username=   GetAuditLog
#pragma once

#include "api/deps.h"
#include "http/context.h"

namespace qv::api {

// MakeGetAuditLog makes GetAuditLog over deps.db. Query parameters, all optional: `limit`
// (absent: 50) and `offset` (absent: 0) read as decimal integers, any other text giving 0;
// `action` and `username` match exactly when not empty. The page itself comes from
// db::QueryAuditLog, which uses 50 rows for a limit outside 1..200. Answers
//   200 {"entries": [AuditEntry...] or null when no row matched, "total": all matching rows,
//        "limit": the limit as read, "offset": the offset as read}
//   500 INTERNAL_ERROR "Failed to query audit log" when the query fails (no database too).
// The answer echoes the parsed values, not those the query used: a limit of 500 reads at most
// 50 rows and answers "limit": 500.
http::HandlerFunc MakeGetAuditLog(const Deps& deps);

}  // namespace qv::api
