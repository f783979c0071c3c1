// The user account record as the API shows it.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace qv::models {

struct User {
  int64_t ID = 0;
  std::string Username;
  std::string Email;
  std::string AvatarURL;
  std::string Role;
  std::string GoogleID;  // never written to JSON
  bool IsOAuth = false;
  bool TOTPEnabled = false;

  bool operator==(const User&) const = default;
  // Keys: "id", "username", "email", "avatar_url", "role", "is_oauth", "totp_enabled".
  nlohmann::ordered_json ToJSON() const;
};

}  // namespace qv::models
