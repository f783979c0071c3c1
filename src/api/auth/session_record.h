// The active-session row written for every issued session token (table active_sessions).
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "http/context.h"

namespace qv::db {
class Database;
}  // namespace qv::db

namespace qv::api {

// recordActiveSessionAt writes, on `db`, the row of token `jti` for user `userID` with
// "INSERT OR REPLACE INTO active_sessions (jti, user_id, ip_address, user_agent, expires_at,
// last_active)": the request's client address and User-Agent, expires_at = issued + 15 minutes as
// local RFC 3339 text, last_active = the database's CURRENT_TIMESTAMP, `issued` being the
// token's issue time. A database failure (or no database) is logged as WARN
// "session tracking: failed to record session" with `error`; the token stays valid.
void recordActiveSessionAt(db::Database* db, int64_t userID, std::string_view jti, http::Context& c,
                           std::chrono::system_clock::time_point issued);

}  // namespace qv::api
