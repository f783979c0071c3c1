// The two-factor step of a sign-in: where a login whose password (or Google account) has been
// accepted is held back until the user's one-time code is checked.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

#include "http/context.h"

namespace qv::api {

// checkLoginSecondFactor runs after the first factor of `user_id` was accepted and before any
// session is issued or login_history row written. `totp_enabled` is the user's stored flag
// (NULL read as false); `body` is the sign-in request's JSON body (an empty object when the
// sign-in has none). Returns true when the sign-in may complete; false when it is refused, and
// then the refusal (401 UNAUTHORIZED) has been written.
//
// Users without the flag pass. The TOTP code check belongs here; until it exists, a user with
// the flag set is refused (the password alone never issues a session for such an account).
[[nodiscard]] bool checkLoginSecondFactor(http::Context& c, int64_t user_id, bool totp_enabled,
                                          const nlohmann::ordered_json& body);

}  // namespace qv::api
