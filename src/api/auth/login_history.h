// The login_history trail: one row for every successful sign-in (password or Google).
#pragma once

#include <cstdint>

#include "http/context.h"

namespace qv::db {
class Database;
}  // namespace qv::db

namespace qv::api {

// recordLoginHistory writes the row of a successful sign-in of `user_id` from request `c`:
// the client address and the User-Agent header ("" when absent); created_at takes the table
// default. Fire-and-forget: a missing or failing database is ignored.
void recordLoginHistory(db::Database* db, int64_t user_id, http::Context& c);

}  // namespace qv::api
