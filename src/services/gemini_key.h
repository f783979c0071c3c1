// The Gemini API key as the settings row and the environment give it: the stored key opened
// with the stored-secret cipher, or GEMINI_API_KEY when the row holds none. Shared by the chat
// handlers, the endpoints that ask the model, and the background services (the shared AI client,
// the backup scheduler's key resolver).
//
//   auto key = services::GetDecryptedGeminiKey(db, cipher);
//   if (!key) return Reply500(key.error());
//
// The key is a secret: no function here logs it or puts it in an error text.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace qv::crypto {
class SecretCipher;
}  // namespace qv::crypto

namespace qv::db {
class Database;
}  // namespace qv::db

namespace qv::services {

// The errors of a missing key: the shared client's words (no final full stop) and the chat
// assistant's (with it).
inline constexpr std::string_view kGeminiKeyMissing =
    "Gemini API key not configured. Set it in Settings → Veskari Engine";
inline constexpr std::string_view kGeminiKeyMissingSentence =
    "Gemini API key not configured. Set it in Settings → Veskari Engine.";

// OpenStoredGeminiKey reads the settings row's Gemini key (NULL as "") and opens it with
// `cipher`; when opening fails the stored text is used as it is (a legacy plain key, or one
// sealed under another master key). A failed read or a missing row gives "". The environment
// is not consulted.
std::string OpenStoredGeminiKey(db::Database& db, const crypto::SecretCipher& cipher);

// StoredOrEnvGeminiKey is OpenStoredGeminiKey, or GEMINI_API_KEY (read now) when that is
// empty; "" when neither holds a key.
std::string StoredOrEnvGeminiKey(db::Database& db, const crypto::SecretCipher& cipher);

// GetDecryptedGeminiKey is StoredOrEnvGeminiKey, failing with kGeminiKeyMissingSentence when
// there is no key. Thread-safe; reads the row on every call.
[[nodiscard]] std::expected<std::string, std::string> GetDecryptedGeminiKey(
    db::Database& db, const crypto::SecretCipher& cipher);

}  // namespace qv::services
