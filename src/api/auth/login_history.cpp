// Writing the login_history row of a successful sign-in.
#include "api/auth/login_history.h"

#include "db/database.h"

namespace qv::api {

void recordLoginHistory(db::Database* db, int64_t user_id, http::Context& c) {
  if (db == nullptr) return;
  // The trail is best effort: a failed insert must not undo a sign-in that already succeeded.
  (void)db->Exec("INSERT INTO login_history (user_id, ip_address, user_agent) VALUES (?, ?, ?)",
                 {user_id, c.ClientIP(), c.GetHeader("User-Agent")});
}

}  // namespace qv::api
