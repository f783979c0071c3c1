// The column list of an account read (UserStore's lookups by id, name or Google id). Kept in
// its own unit because the two programs read different columns: the other program's schema
// has no two-factor flag.
#pragma once

#include <string_view>

namespace qv::db {

// AccountColumnsSQL is "SELECT <columns> FROM users WHERE " for one account: id, username,
// email, avatar_url, role, password hash ("" for NULL), google_id, the two-factor flag (0 for
// NULL) and whether role is NULL, in that order; the caller appends its condition.
std::string_view AccountColumnsSQL();

}  // namespace qv::db
