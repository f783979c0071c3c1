// The profile update handler.
#include "api/auth/profile.h"

#include <nlohmann/json.hpp>
#include <string>

#include "api/errors.h"
#include "api/middleware/auth_middleware.h"
#include "db/database.h"
#include "db/users.h"
#include "http/json_bind.h"
#include "logging/logger.h"

namespace qv::api {
namespace {

constexpr http::FieldSpec kProfileFields[] = {{"email", http::JSONType::kString, true}};

}  // namespace

void UpdateProfile(http::Context& c) {
  if (c.Get(kUserIDKey) == nullptr) return Unauthorized(c, "Unauthorized");
  auto user_id = c.GetInt64(kUserIDKey);
  if (!user_id) return Unauthorized(c, "Invalid user context");

  auto body = c.ShouldBindJSON(kProfileFields);
  if (!body) return BadRequest(c, body.error().message);
  const std::string email = (*body)["email"].get<std::string>();

  db::Database* db = db::DB();
  auto updated = db != nullptr ? db::UserStore(*db).UpdateEmail(*user_id, email)
                               : std::expected<void, db::Error>(
                                     std::unexpected(db::Error{std::string(db::kClosedMessage)}));
  if (!updated) {
    logging::Default().Error("profile update error", {{"error", updated.error().message}});
    return InternalError(c, "Failed to update profile");
  }
  c.JSON(200, nlohmann::json{{"message", "Profile updated successfully"}});
}

}  // namespace qv::api
