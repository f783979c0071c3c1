// The account read of quorvelane-alt: its schema has no two-factor flag, so the flag reads 0
// (a file the main program made keeps the column; the sign-ins check it apart, through
// UserStore::StoredTOTPFlag).
#include "db/user_columns.h"

namespace qv::db {

std::string_view AccountColumnsSQL() {
  return "SELECT id, username, email, avatar_url, role, COALESCE(password_hash, ''), google_id, "
         "0, role IS NULL FROM users WHERE ";
}

}  // namespace qv::db
