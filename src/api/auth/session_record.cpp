// The active-session row of an issued session token.
#include "api/auth/session_record.h"

#include <string>

#include "api/auth/session_cookie.h"
#include "api/auth/session_token.h"
#include "base/rfc3339.h"
#include "db/database.h"
#include "logging/logger.h"

namespace qv::api {
namespace {

// Stores one row per issued token without ever failing the caller: a null database and a failed
// statement both end in a warning. A repeated jti replaces the earlier row, given a unique key on
// that column.
constexpr std::string_view kInsertSession =
    "INSERT OR REPLACE INTO active_sessions (jti, user_id, ip_address, user_agent, expires_at, "
    "last_active) VALUES (?, ?, ?, ?, ?, CURRENT_TIMESTAMP)";

void WarnNotRecorded(std::string_view error) {
  logging::Default().Warn("session tracking: failed to record session", {{"error", error}});
}

}  // namespace

void recordActiveSessionAt(db::Database* db, int64_t userID, std::string_view jti, http::Context& c,
                           std::chrono::system_clock::time_point issued) {
  if (db == nullptr) return WarnNotRecorded(db::kClosedMessage);
  // Counted from the token's issue time, not a fresh clock reading: issued at 12:00:00, the row
  // expires at 12:15:00.
  const std::string expires =
      base::FormatRFC3339Local(issued + std::chrono::seconds(kSessionLifetimeSeconds));
  // The values fill the five placeholders in column order.
  auto res = db->Exec(kInsertSession, {std::string(jti), userID, std::string(c.ClientIP()),
                                       c.GetHeader("User-Agent"), expires});
  if (!res) WarnNotRecorded(res.error().message);
}

}  // namespace qv::api
