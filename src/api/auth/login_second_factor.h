// The two-factor step of a sign-in: where a login whose password (or Google account) has been
// accepted is held back until the user's one-time code is checked.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

#include "api/deps.h"
#include "http/context.h"

namespace qv::db {
struct UserAccount;
}  // namespace qv::db

namespace qv::api {

// checkLoginSecondFactor runs after the first factor of `user_id` was accepted and before any
// session is issued or login_history row written. `totp_enabled` is the user's stored flag
// (NULL read as false); `body` is the sign-in request's JSON body (an empty object when the
// sign-in has none), whose optional text field "totp_code" carries the code. Returns true when
// the sign-in may complete; false when it is refused, and then the refusal has been written:
//   no "totp_code", not a text, or empty      401 UNAUTHORIZED "Two-factor authentication required"
//   the code is not valid now (checkTOTPCode) 401 UNAUTHORIZED "Invalid verification code"
//   the stored secret cannot be read or opened
//                                             500 INTERNAL_ERROR "Failed to verify TOTP secret"
// Users without the flag pass whatever the body holds. The stored secret is read through
// deps.db and opened with deps.cipher; "now" is deps.session_key's clock.
// Kept alone in its unit with googleSecondFactor: the other program, which offers no second
// factor, refuses every sign-in of an account enrolled under this one (the flag read through
// UserStore::StoredTOTPFlag, where the column exists) with the same 401 "Two-factor
// authentication required", whatever the body holds.
[[nodiscard]] bool checkLoginSecondFactor(http::Context& c, const Deps& deps, int64_t user_id,
                                          bool totp_enabled, const nlohmann::ordered_json& body);

// What a Google sign-in whose account was found does next: complete, ask for the code (the
// pending hand-over of the Google flow), or refuse (the other program, for an enrolled account
// or a flag it cannot read).
enum class GoogleSecondFactor { kNone, kAskCode, kRefuse };
[[nodiscard]] GoogleSecondFactor googleSecondFactor(const Deps& deps,
                                                    const db::UserAccount& account);

}  // namespace qv::api
