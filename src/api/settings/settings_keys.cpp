// What both programs' settings endpoints share: how stored keys are shown, kept and sealed, and
// the check of the general columns.
#include <utility>

#include "api/settings/settings_handlers.h"
#include "crypto/secrets.h"
#include "db/settings.h"

namespace qv::api {

// Carries provider keys between the settings row and the panel, and checks that the row is
// complete. On the way out a stored key is opened and then masked; on the way in SealedKey asks
// KeepsStoredKey whether the text is only a mask coming back, and encrypts what is new. The "****"
// that MaskKey writes is the prefix KeepsStoredKey tests, so the two must change together.
std::string MaskKey(std::string_view key) {
  if (key.size() <= 4) return std::string(key);
  return "****" + std::string(key.substr(key.size() - 4));
}

bool KeepsStoredKey(std::string_view key) { return key.empty() || key.starts_with("****"); }

std::string OpenedKey(const crypto::SecretCipher* cipher, const std::string& stored) {
  if (stored.empty() || cipher == nullptr) return stored;
  auto plain = cipher->Decrypt(stored);
  return plain ? *plain : stored;
}

std::expected<std::optional<std::string>, std::string> SealedKey(const crypto::SecretCipher* cipher,
                                                                 const std::string& sent) {
  // Success with nothing to write: the empty optional tells the caller to leave the column alone,
  // which differs from the error returned below.
  if (KeepsStoredKey(sent)) return std::optional<std::string>();
  if (cipher == nullptr) return std::optional<std::string>(sent);
  auto sealed = cipher->Encrypt(sent);
  if (!sealed) return std::unexpected(sealed.error().message);
  return std::optional<std::string>(std::move(*sealed));
}

std::string NullGeneralColumn(const db::Settings& s) {
  const std::pair<const char*, bool> required[] = {
      {"ai_model", s.ai_model.has_value()},
      {"system_prompt", s.system_prompt.has_value()},
      {"language", s.language.has_value()},
      {"timezone", s.timezone.has_value()},
      {"update_channel", s.update_channel.has_value()},
      {"default_dashboard", s.default_dashboard.has_value()},
      {"setup_completed", s.setup_completed.has_value()},
  };
  // Array order decides which column is named when several are NULL: with language and timezone
  // both missing, the text names language.
  for (const auto& [column, present] : required) {
    if (!present) return std::string("NULL in settings column ") + column;
  }
  return "";
}

}  // namespace qv::api
