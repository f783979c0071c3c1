// The one-time re-encryption of a Gemini key that an earlier version stored in plain text in
// the settings row.
#pragma once

#include <expected>
#include <string>

#include "crypto/secrets.h"

namespace qv::db {

class Database;

// MigrateLegacySecretsIn re-encrypts a plain-text Gemini key in the settings row of `db` under
// `cipher` (the server passes the process key, crypto::ProcessCipher()).
// With encryption off it
// returns at once. Otherwise a non-empty settings.gemini_api_key (row id 1) that lacks the
// "enc:v1:" prefix is encrypted and written back, and the success line logged; a value already
// encrypted or an empty one is left alone, so a second run changes nothing. Errors: the read
// failure's text (a missing row is "settings row 1 not found"), the encryption's or the write's.
[[nodiscard]] std::expected<void, std::string> MigrateLegacySecretsIn(
    db::Database& db, const crypto::SecretCipher& cipher);

}  // namespace qv::db
