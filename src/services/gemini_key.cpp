// The Gemini key lookup: the settings row first, then the environment.
#include "services/gemini_key.h"

#include "config/settings.h"
#include "crypto/secrets.h"
#include "db/database.h"
#include "db/settings.h"

namespace qv::services {

// Three lookups stack on each other: the innermost opens the stored key, the next turns to the
// environment when that gives an empty text, and the outermost makes a still empty result an
// error.
std::string OpenStoredGeminiKey(db::Database& db, const crypto::SecretCipher& cipher) {
  auto stored = db::SettingsStore(db).GeminiAPIKey();
  // The read result is tested before the optional inside it, so the double dereferences below are
  // reached only with a non-empty text.
  if (!stored || !stored->has_value() || (*stored)->empty()) return "";
  auto opened = cipher.Decrypt(**stored);
  if (opened) return std::move(*opened);
  return std::move(**stored);
}

std::string StoredOrEnvGeminiKey(db::Database& db, const crypto::SecretCipher& cipher) {
  std::string key = OpenStoredGeminiKey(db, cipher);
  if (key.empty()) key = config::GeminiAPIKeyFromEnv();
  return key;
}

std::expected<std::string, std::string> GetDecryptedGeminiKey(db::Database& db,
                                                              const crypto::SecretCipher& cipher) {
  std::string key = StoredOrEnvGeminiKey(db, cipher);
  if (key.empty()) return std::unexpected(std::string(kGeminiKeyMissingSentence));
  return key;
}

}  // namespace qv::services
