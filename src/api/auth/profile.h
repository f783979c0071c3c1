// The caller's own profile: changing the account's e-mail address.
//
//   PUT /auth/profile   UpdateProfile {"email"}
#pragma once

#include "api/deps.h"
#include "http/context.h"

namespace qv::api {

// MakeUpdateProfile makes UpdateProfile over deps.db. It sets the caller's e-mail address (behind
// the session gate). In order:
//   no user_id in the context            401 UNAUTHORIZED "Unauthorized"
//   user_id not an integer               401 UNAUTHORIZED "Invalid user context"
//   body binding fails ("email" is a required non-empty text)
//                                        400 BAD_REQUEST <binding text>
//   the update fails (ERROR "profile update error" with `error`)
//                                        500 INTERNAL_ERROR "Failed to update profile"
//   else 200 {"message": "Profile updated successfully"}.
// The address is stored as given: no format or uniqueness check.
http::HandlerFunc MakeUpdateProfile(const Deps& deps);

}  // namespace qv::api
