// The profile update handler.
#include "api/auth/profile.h"

#include <nlohmann/json.hpp>
#include <string>

#include "api/bind.h"
#include "api/errors.h"
#include "api/middleware/auth_middleware.h"
#include "db/database.h"
#include "db/users.h"
#include "http/json_bind.h"
#include "logging/logger.h"

namespace qv::api {
namespace {

// ProfileRequest is the profile update body.
struct ProfileRequest {
  static constexpr http::FieldSpec kFields[] = {{"email", http::JSONType::kString, true}};
  static ProfileRequest FromJSON(const nlohmann::ordered_json& body) {
    // Indexing a const JSON object needs the key to be present, and get throws on a value that is
    // not text, so this relies on the body having been checked against kFields first.
    return {body["email"].get<std::string>()};
  }
  std::string email;
};

void UpdateProfile(http::Context& c, db::Database* db) {
  // Absence is tested apart from type: GetInt64 alone could not tell a missing user_id from one
  // that is not an integer, and the two get different messages.
  if (c.Get(kUserIDKey) == nullptr) return Unauthorized(c, "Unauthorized");
  auto user_id = c.GetInt64(kUserIDKey);
  if (!user_id) return Unauthorized(c, "Invalid user context");

  auto req = BindOrReply<ProfileRequest>(c);
  if (!req) return;
  const std::string& email = req->email;

  // A null db becomes the same error type as a failed update, so both take the one log-and-500
  // path below.
  auto updated = db != nullptr ? db::UserStore(*db).UpdateEmail(*user_id, email)
                               : std::expected<void, db::Error>(
                                     std::unexpected(db::Error{std::string(db::kClosedMessage)}));
  if (!updated) {
    // The database's error text goes to the log only; the client gets a fixed message.
    logging::Default().Error("profile update error", {{"error", updated.error().message}});
    return InternalError(c, "Failed to update profile");
  }
  c.JSON(200, nlohmann::json{{"message", "Profile updated successfully"}});
}

}  // namespace

http::HandlerFunc MakeUpdateProfile(const Deps& deps) {
  // Captures the database pointer by value rather than deps by reference, so the handler may
  // outlive deps but not the database.
  return [db = deps.db](http::Context& c) { UpdateProfile(c, db); };
}

}  // namespace qv::api
