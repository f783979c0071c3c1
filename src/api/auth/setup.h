// The first-administrator set-up: whether the panel still has no user, and the one-time
// creation of its administrator, which also signs that administrator in.
//
//   GET  /public/auth/setup/check   CheckSetupNeeded  -> {"setupRequired": bool}
//   POST /public/auth/setup         SetupAdmin        {"username", "password"}
#pragma once

#include <expected>
#include <string>

#include "api/deps.h"
#include "http/context.h"

namespace qv::db {
class Database;
}  // namespace qv::db

namespace qv::api {

// kMinPasswordBytes is the shortest password the set-up accepts.
inline constexpr size_t kMinPasswordBytes = 8;

// checkSetupNeeded tells whether the users table of `db` is empty ("SELECT COUNT(*) FROM users"
// gives 0). On a query failure it logs ERROR "failed to query user count during setup check" with
// `error` and returns "database unavailable: " + the cause.
[[nodiscard]] std::expected<bool, std::string> checkSetupNeeded(db::Database* db);

// MakeCheckSetupNeeded makes CheckSetupNeeded over deps.db. It answers 200 {"setupRequired": bool},
// or 500 INTERNAL_ERROR "Failed to verify setup state".
http::HandlerFunc MakeCheckSetupNeeded(const Deps& deps);

// MakeSetupAdmin makes SetupAdmin over deps.db. It creates the first administrator and signs it in.
// In order:
//   count users fails (ERROR logged)          500 INTERNAL_ERROR "Database unavailable"
//   a user exists (the body is not read)      409 CONFLICT "Admin account already exists"
//   body binding fails (Credentials,      400 VALIDATION_ERROR <binding text>
//     an oversized body included)
//   password under 8 bytes                    400 VALIDATION_ERROR
//                                                 "Password must be at least 8 characters"
//   hashing fails (over 72 bytes, NUL byte)   500 INTERNAL_ERROR "Failed to hash password"
//   insert fails (ERROR logged)               500 INTERNAL_ERROR "Failed to create admin account"
//   another set-up won the race               409 CONFLICT "Admin account already exists"
//   no new row id (ERROR logged)              500 INTERNAL_ERROR
//                                                 "Failed to verify new user creation"
//   token fails                               500 INTERNAL_ERROR "Failed to create session"
//   else: session cookie and 200 {"message": "Admin account created", "username": name}.
// The insert is one conditional statement that adds the row only while users is empty, so
// concurrent set-ups create exactly one administrator. No login_history row is written.
http::HandlerFunc MakeSetupAdmin(const Deps& deps);

}  // namespace qv::api
