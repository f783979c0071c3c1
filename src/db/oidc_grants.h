// The OpenID Connect provider's grant tables: authorization codes, consents, refresh tokens and
// device codes (oidc_auth_codes, oidc_consents, oidc_refresh_tokens, oidc_device_codes).
//
// Codes, refresh tokens and device codes are bearer secrets: the store keeps only their SHA-256
// digests (64 lower-case hex characters) in the key columns, and every call takes the plain
// value and digests it itself, so a copy of the database hands out nothing usable. User codes
// are typed by people, short-lived and bound to a device code; they are kept as they are.
//
//   db::OIDCGrantStore grants(*db);
//   auto row = grants.FindCode(code);             // expected<optional<AuthCodeRow>, Error>
//   auto won = grants.MarkCodeUsed(code);         // 1 for the one exchange that takes it
//
// Holds a reference to the handle and no state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.h"

namespace qv::db {

// GrantDigest is the stored form of a code or token: SHA-256 of its text, in hex.
std::string GrantDigest(std::string_view plain);

struct AuthCodeRow {
  std::string client_id;
  int64_t user_id = 0;
  std::string redirect_uri;
  std::string scope;
  std::string code_challenge;
  std::string code_challenge_method;
  std::string expires_at;
  bool used = false;
};

struct RefreshTokenRow {
  std::string client_id;
  int64_t user_id = 0;
  std::string scope;
  std::string expires_at;
  bool revoked = false;
};

struct DeviceCodeRow {
  std::string user_code;
  std::string client_id;
  std::string scope;
  std::optional<int64_t> user_id;  // nullopt until the user decides
  std::string expires_at;
  std::string status;
};

class OIDCGrantStore {
 public:
  explicit OIDCGrantStore(Database& db) : db_(db) {}

  // Authorization codes. InsertCode stores `row` under the digest of `code` (used = 0);
  // FindCode reads it back. MarkCodeUsed sets used = 1 only where it is still 0, inside a
  // transaction, and answers the number of rows changed: of two racing exchanges exactly one
  // sees 1.
  [[nodiscard]] std::expected<void, Error> InsertCode(std::string_view code,
                                                      const AuthCodeRow& row) const;
  [[nodiscard]] std::expected<std::optional<AuthCodeRow>, Error> FindCode(
      std::string_view code) const;
  [[nodiscard]] std::expected<int64_t, Error> MarkCodeUsed(std::string_view code) const;
  // DeleteClientCodes removes every code of the client.
  [[nodiscard]] std::expected<void, Error> DeleteClientCodes(std::string_view client_id) const;

  // Consents. ConsentScope is the scope text last approved by the user for the client;
  // RecordConsent inserts or replaces it (granted_at = the database's current time) in one
  // statement.
  [[nodiscard]] std::expected<std::optional<std::string>, Error> ConsentScope(
      int64_t user_id, std::string_view client_id) const;
  [[nodiscard]] std::expected<void, Error> RecordConsent(int64_t user_id,
                                                         std::string_view client_id,
                                                         std::string_view scope) const;

  // Refresh tokens. ConsumeRefresh sets revoked = 1 only where it is still 0, inside a
  // transaction, and answers the rows changed (the one rotation that takes it sees 1).
  // RevokeRefresh marks the client's token revoked (revocation endpoint);
  // RevokeClientRefreshTokens every token of the client.
  [[nodiscard]] std::expected<void, Error> InsertRefresh(std::string_view token,
                                                         const RefreshTokenRow& row) const;
  [[nodiscard]] std::expected<std::optional<RefreshTokenRow>, Error> FindRefresh(
      std::string_view token) const;
  [[nodiscard]] std::expected<int64_t, Error> ConsumeRefresh(std::string_view token) const;
  [[nodiscard]] std::expected<void, Error> RevokeRefresh(std::string_view token,
                                                         std::string_view client_id) const;
  [[nodiscard]] std::expected<void, Error> RevokeClientRefreshTokens(
      std::string_view client_id) const;

  // Device codes. InsertDevice stores a pending row under the digest of `device_code`.
  // PendingByUserCode reads a pending row with exactly that user code. DecideDevice sets the
  // status and user of every pending row with the user code and answers the rows changed.
  // FindDevice reads by device code; TakeApprovedDevice deletes the row only while it is
  // "approved" and answers the rows deleted (the one poll that takes it sees 1).
  [[nodiscard]] std::expected<void, Error> InsertDevice(std::string_view device_code,
                                                        const DeviceCodeRow& row) const;
  [[nodiscard]] std::expected<std::optional<DeviceCodeRow>, Error> PendingByUserCode(
      std::string_view user_code) const;
  [[nodiscard]] std::expected<int64_t, Error> DecideDevice(std::string_view user_code,
                                                           std::string_view status,
                                                           int64_t user_id) const;
  [[nodiscard]] std::expected<std::optional<DeviceCodeRow>, Error> FindDevice(
      std::string_view device_code) const;
  [[nodiscard]] std::expected<int64_t, Error> TakeApprovedDevice(
      std::string_view device_code) const;

 private:
  Database& db_;
};

}  // namespace qv::db
