// Audit events from the request context.
#include "api/audit_event.h"

#include <string>

#include "api/middleware/auth_middleware.h"
#include "db/database.h"
#include "db/users.h"

namespace qv::api {
namespace {

// CallerName reads the caller's user name; "" when there is no database or no such user.
std::string CallerName(db::Database* handle, int64_t user_id) {
  if (handle == nullptr) return "";
  auto name = db::UserStore(*handle).UsernameOf(user_id);
  if (!name || !name->has_value()) return "";
  return **name;
}

}  // namespace

db::AuditEvent AuditEventFrom(db::Database* db, http::Context& c, std::string_view action,
                              std::string_view target_type, std::string_view target_id,
                              std::string_view detail) {
  db::AuditEvent e;
  e.user_id = c.GetInt64(kUserIDKey).value_or(0);
  e.username = CallerName(db, e.user_id);
  e.action = std::string(action);
  e.target_type = std::string(target_type);
  e.target_id = std::string(target_id);
  e.detail = std::string(detail);
  e.ip_address = c.ClientIP();
  e.user_agent = std::string(c.GetHeader("User-Agent"));
  return e;
}

}  // namespace qv::api
