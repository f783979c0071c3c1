// User administration for administrators: the account list, role changes and deletions. The
// panel always keeps an administrator: the last one can be neither demoted nor deleted, and
// that check is part of the write itself, so racing requests cannot get round it.
//
//   GET    /admin/users            GetUsers
//   PUT    /admin/users/:id/role   UpdateUserRole {"role"}
//   DELETE /admin/users/:id        DeleteUser
#pragma once

#include "api/deps.h"
#include "http/context.h"

namespace qv::api {

// MakeGetUsers makes GetUsers over deps.db: 200 with a JSON array of User records, ascending
// ids ("is_oauth" and "totp_enabled" always false: those columns are not read). A failing
// query (no database too) logs ERROR "querying users" with `error` and answers 500
// INTERNAL_ERROR "Failed to query users".
http::HandlerFunc MakeGetUsers(const Deps& deps);

// MakeUpdateUserRole makes UpdateUserRole over deps.db. In order:
//   `id` not a decimal integer           400 BAD_REQUEST "Invalid user ID"
//   body binding fails (role: required non-empty text)
//                                        400 BAD_REQUEST <binding text>
//   role neither "admin" nor "user"      400 BAD_REQUEST
//                                        "Invalid role specified. Must be 'admin' or 'user'."
//   the update fails (ERROR "updating user role" with `error`)
//                                        500 INTERNAL_ERROR "Failed to update role"
//   nothing changed and the target is an administrator (it was the last one)
//                                        400 BAD_REQUEST "Cannot demote the last remaining admin."
//   else the audit entry "user_role_change" (target "user"/<id text>, detail "role=<role>") is
//   written and the answer is 200 {"message": "Role updated successfully"}; an unknown id
//   changes nothing and succeeds too.
http::HandlerFunc MakeUpdateUserRole(const Deps& deps);

// MakeDeleteUser makes DeleteUser over deps.db. In order:
//   `id` not a decimal integer           400 BAD_REQUEST "Invalid user ID"
//   no such account                      404 NOT_FOUND "User not found"
//   the target is the last administrator (checked before and, again, inside the delete)
//                                        400 BAD_REQUEST "Cannot delete the last remaining admin."
//   the delete fails (ERROR "deleting user" with `error`)
//                                        500 INTERNAL_ERROR "Failed to delete user"
//   else the audit entry "user_delete" (target "user"/<id text>) is written and the answer is
//   200 {"message": "User deleted successfully"}. Only the users row goes; the account's
//   sessions stop working at once because the session gate reads the row on every request.
http::HandlerFunc MakeDeleteUser(const Deps& deps);

}  // namespace qv::api
