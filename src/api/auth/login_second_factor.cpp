// The two-factor step of a sign-in.
#include "api/auth/login_second_factor.h"

#include <nlohmann/json.hpp>
#include <string>

#include "api/auth/two_factor.h"
#include "api/errors.h"
#include "db/users.h"

namespace qv::api {

// Holds back accounts whose stored flag asks for a one-time code. The password path checks the
// code within the same request and writes any refusal itself, so its caller just returns on false.
// The Google path has no body to read a code from, so it only classifies the account and leaves
// the asking to its caller.
bool checkLoginSecondFactor(http::Context& c, const Deps& deps, int64_t user_id, bool totp_enabled,
                            const nlohmann::ordered_json& body) {
  if (!totp_enabled) return true;
  std::string code;
  if (auto it = body.find("totp_code"); it != body.end() && it->is_string()) {
    code = it->get<std::string>();
  }
  if (code.empty()) {
    Unauthorized(c, "Two-factor authentication required");
    return false;
  }
  switch (checkTOTPCode(deps, user_id, code)) {
    case TOTPCheck::kValid:
      return true;
    case TOTPCheck::kInvalid:
      Unauthorized(c, "Invalid verification code");
      return false;
    case TOTPCheck::kUnavailable:
      InternalError(c, "Failed to verify TOTP secret");
      return false;
  }
  return false;
}

GoogleSecondFactor googleSecondFactor(const Deps&, const db::UserAccount& account) {
  return account.user.TOTPEnabled ? GoogleSecondFactor::kAskCode : GoogleSecondFactor::kNone;
}

}  // namespace qv::api
