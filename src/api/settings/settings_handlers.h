// The settings endpoints: the panel's general settings row for the front end, the AI
// providers' keys opened and masked on the way out and sealed on the way in.
//
//   GET /auth/settings, GET /admin/settings   GetSettings
//   PUT /admin/settings                       updateSettings
//
// Keys are stored in the stored-secret form of deps.cipher (plain text when encryption is off
// or for values that predate it). A key sent back masked ("****...") or empty keeps the stored
// one, so a key cannot be cleared here; every other field is overwritten, an omitted one with
// empty text (or false). Answers never carry a key in the clear.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/deps.h"
#include "http/context.h"

namespace qv::crypto {
class SecretCipher;
}  // namespace qv::crypto

namespace qv::db {
struct Settings;
}  // namespace qv::db

namespace qv::api {

// MaskKey shows a key of more than four bytes as "****" and its last four bytes; a shorter one
// as it is.
std::string MaskKey(std::string_view key);

// KeepsStoredKey tells whether a key sent in a save leaves the stored one as it is: empty text
// or a masked value (beginning with "****").
bool KeepsStoredKey(std::string_view key);

// OpenedKey is `stored` opened under `cipher` when that succeeds, else the stored text as it is
// (empty text and a missing cipher give it back unchanged).
std::string OpenedKey(const crypto::SecretCipher* cipher, const std::string& stored);

// SealedKey is the column value a key sent in a save stores: nullopt when it keeps the stored
// one (KeepsStoredKey), the sealed text (the sent text when there is no cipher), or the
// sealing error's text.
std::expected<std::optional<std::string>, std::string> SealedKey(const crypto::SecretCipher* cipher,
                                                                 const std::string& sent);

// NullGeneralColumn names the first of the seven general columns (ai_model to
// setup_completed) that the row holds as NULL, as the read's error text "NULL in settings
// column NAME"; "" when none is.
std::string NullGeneralColumn(const db::Settings& s);

// MakeGetSettings answers 200 with the settings (keys opened where they open, then masked), or
// 500 "Failed to load settings" when the row is missing, unreadable or has a NULL in one of its
// first seven columns.
http::HandlerFunc MakeGetSettings(const Deps& deps);

// MakeUpdateSettings saves the body: 400 for a body of the wrong shape, 500 "Failed to save
// settings" when a key cannot be sealed (nothing saved) or the UPDATE fails, else 200 with
// "message" and "data", the body as bound with the three keys emptied.
http::HandlerFunc MakeUpdateSettings(const Deps& deps);

}  // namespace qv::api
