// JSON form of the user account record in quorvelane-alt, which has no second factor: the
// "totp_enabled" key is never written.
#include "models/user.h"

#include <nlohmann/json.hpp>

namespace qv::models {

nlohmann::ordered_json User::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = ID;
  j["username"] = Username;
  j["email"] = Email;
  j["avatar_url"] = AvatarURL;
  j["role"] = Role;
  j["is_oauth"] = IsOAuth;
  return j;
}

}  // namespace qv::models
