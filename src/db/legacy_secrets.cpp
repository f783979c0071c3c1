// Re-encryption of legacy plain-text secrets in the settings row.
#include "db/legacy_secrets.h"

#include <openssl/crypto.h>

#include <string>

#include "db/database.h"
#include "logging/logger.h"

namespace qv::db {
namespace {

// Replaces a plain-text Gemini key in settings row 1 with its encrypted form: one read, one
// encryption, one write. The local plain-text copy passes through a helper that overwrites the
// bytes before clearing, since clear() alone only resets the length.
void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace

std::expected<void, std::string> MigrateLegacySecretsIn(Database& db,
                                                        const crypto::SecretCipher& cipher) {
  if (!cipher.Enabled()) return {};
  // COALESCE makes a NULL key read as empty, so only a missing row reaches the "not found" error.
  auto row = db.QueryRow("SELECT COALESCE(gemini_api_key, '') FROM settings WHERE id = 1");
  if (!row) return std::unexpected(row.error().message);
  if (!row->has_value()) return std::unexpected(std::string("settings row 1 not found"));
  std::string value = (*row)->Text(0);
  if (value.empty() || value.starts_with(crypto::kSecretPrefix)) {
    Wipe(value);
    return {};
  }
  auto sealed = cipher.Encrypt(value);
  // Wiping comes before the check so that the failure return drops the plain text too.
  Wipe(value);
  if (!sealed) return std::unexpected(sealed.error().message);
  auto res = db.Exec("UPDATE settings SET gemini_api_key = ? WHERE id = 1", {*sealed});
  if (!res) return std::unexpected(res.error().message);
  logging::Default().Info("[crypto] Successfully migrated legacy gemini_api_key to enc:v1: format");
  return {};
}

}  // namespace qv::db
