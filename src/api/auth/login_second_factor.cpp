// The two-factor step of a sign-in.
#include "api/auth/login_second_factor.h"

#include <nlohmann/json.hpp>

#include "api/errors.h"

namespace qv::api {

bool checkLoginSecondFactor(http::Context& c, int64_t user_id, bool totp_enabled,
                            const nlohmann::ordered_json& body) {
  (void)user_id;
  (void)body;
  if (!totp_enabled) return true;
  // No one-time code can be verified yet, so an enrolled account fails closed.
  Unauthorized(c, "Two-factor authentication required");
  return false;
}

}  // namespace qv::api
