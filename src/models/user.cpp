// JSON form of the user account record. Kept alone in its unit because the other program, which
// has no second factor, writes it without "totp_enabled".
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
  j["totp_enabled"] = TOTPEnabled;
  return j;
}

}  // namespace qv::models
