// The account read of this program, with the two-factor flag.
#include "db/user_columns.h"

namespace qv::db {

std::string_view AccountColumnsSQL() {
  return "SELECT id, username, email, avatar_url, role, COALESCE(password_hash, ''), google_id, "
         "COALESCE(totp_enabled, 0), role IS NULL FROM users WHERE ";
}

}  // namespace qv::db
