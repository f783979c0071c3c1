// The sign-in step of quorvelane-alt where the main program asks for the second factor. This
// program offers none, but one database file may serve both programs in turn: an account that
// enrolled under the main program is refused here rather than let in by its password alone.
#include "api/auth/login_second_factor.h"

#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "db/users.h"
#include "logging/logger.h"

namespace qv::api {
namespace {

// EnrolledOrUnknown reads the account's stored flag; a failed read counts as enrolled, so a
// database error never lets a sign-in skip the step.
bool EnrolledOrUnknown(const Deps& deps, int64_t user_id) {
  if (deps.db == nullptr) return true;
  auto flag = db::UserStore(*deps.db).StoredTOTPFlag(user_id);
  if (!flag) {
    logging::Default().Error("reading the two-factor flag failed",
                             {{"user_id", user_id}, {"error", flag.error().message}});
    return true;
  }
  return *flag;
}

}  // namespace

bool checkLoginSecondFactor(http::Context& c, const Deps& deps, int64_t user_id,
                            bool /*totp_enabled*/, const nlohmann::ordered_json& /*body*/) {
  if (!EnrolledOrUnknown(deps, user_id)) return true;
  Unauthorized(c, "Two-factor authentication required");
  return false;
}

GoogleSecondFactor googleSecondFactor(const Deps& deps, const db::UserAccount& account) {
  return EnrolledOrUnknown(deps, account.user.ID) ? GoogleSecondFactor::kRefuse
                                                  : GoogleSecondFactor::kNone;
}

}  // namespace qv::api
