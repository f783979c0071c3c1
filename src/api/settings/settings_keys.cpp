// How the settings endpoints show and keep stored keys.
#include "api/settings/settings_handlers.h"

namespace qv::api {

std::string MaskKey(std::string_view key) {
  if (key.size() <= 4) return std::string(key);
  return "****" + std::string(key.substr(key.size() - 4));
}

bool KeepsStoredKey(std::string_view key) { return key.empty() || key.starts_with("****"); }

}  // namespace qv::api
