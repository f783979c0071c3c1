// The OpenID Connect grant tables' statements.
#include "db/oidc_grants.h"

#include <openssl/sha.h>

#include "base/text.h"

namespace qv::db {
namespace {

// Stores and reads the grants of the OpenID Connect flows. Codes, refresh tokens and device codes
// pass through GrantDigest on the way in and on every lookup, so a plain value finds its row only
// because both sides hash alike. Grants that may be used once are taken by a guarded UPDATE or
// DELETE whose row count tells the winner from the rest. The find calls only read, so a caller has
// to go by that count and not by an earlier read.
std::string TextOr(const Row& r, int i) { return r.IsNull(i) ? std::string() : r.Text(i); }

std::expected<void, Error> Done(const std::expected<ExecResult, Error>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// Conditional runs one guarded UPDATE or DELETE in its own transaction and answers the rows
// it changed.
std::expected<int64_t, Error> Conditional(Database& db, std::string_view sql, const Params& p) {
  // Set from inside the callback, because the transaction's own result carries only success or an
  // error.
  int64_t changed = 0;
  auto tx = db.Transaction([&](Tx& t) -> std::expected<void, Error> {
    auto r = t.Exec(sql, p);
    if (!r) return std::unexpected(r.error());
    changed = r->changes;
    return {};
  });
  if (!tx) return std::unexpected(tx.error());
  return changed;
}

}  // namespace

// SHA-256 gives 32 bytes, hence 64 hex characters. Changing this form would leave the rows already
// stored unreachable, since lookups compare digests.
std::string GrantDigest(std::string_view plain) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), md);
  // The length is passed explicitly because a digest may contain zero bytes, at which a C string
  // would end.
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), sizeof(md)));
}

// The statement does not write row.used, so a new code starts with the column's default.
std::expected<void, Error> OIDCGrantStore::InsertCode(std::string_view code,
                                                      const AuthCodeRow& row) const {
  return Done(
      db_.Exec("INSERT INTO oidc_auth_codes (code, client_id, user_id, redirect_uri, scope, "
               "code_challenge, code_challenge_method, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
               {GrantDigest(code), row.client_id, row.user_id, row.redirect_uri, row.scope,
                row.code_challenge, row.code_challenge_method, row.expires_at}));
}

// Used and expired codes are returned as well; the caller judges them by `used` and `expires_at`.
std::expected<std::optional<AuthCodeRow>, Error> OIDCGrantStore::FindCode(
    std::string_view code) const {
  auto row = db_.QueryRow(
      "SELECT client_id, user_id, redirect_uri, scope, code_challenge, code_challenge_method, "
      "expires_at, used FROM oidc_auth_codes WHERE code = ?",
      {GrantDigest(code)});
  if (!row) return std::unexpected(row.error());
  if (!row->has_value()) return std::nullopt;
  const Row& r = **row;
  // The fields are filled by position in the order of the SELECT. A NULL text reads as empty and a
  // NULL used flag as false.
  return AuthCodeRow{TextOr(r, 0), r.Int(1),     TextOr(r, 2), TextOr(r, 3),
                     TextOr(r, 4), TextOr(r, 5), TextOr(r, 6), !r.IsNull(7) && r.Int(7) != 0};
}

// The test used = 0 makes the update work once: the first call changes 1 row, and a second call
// with the same code changes 0. An unknown code also gives 0.
std::expected<int64_t, Error> OIDCGrantStore::MarkCodeUsed(std::string_view code) const {
  return Conditional(db_, "UPDATE oidc_auth_codes SET used = 1 WHERE code = ? AND used = 0",
                     {GrantDigest(code)});
}

std::expected<void, Error> OIDCGrantStore::DeleteClientCodes(std::string_view client_id) const {
  return Done(db_.Exec("DELETE FROM oidc_auth_codes WHERE client_id = ?", {client_id}));
}

// An empty text means that a consent row exists without a scope, while nullopt means there is no
// consent row.
std::expected<std::optional<std::string>, Error> OIDCGrantStore::ConsentScope(
    int64_t user_id, std::string_view client_id) const {
  auto row = db_.QueryRow("SELECT scope FROM oidc_consents WHERE user_id = ? AND client_id = ?",
                          {user_id, client_id});
  if (!row) return std::unexpected(row.error());
  if (!row->has_value()) return std::nullopt;
  return TextOr(**row, 0);
}

// The conflict clause relies on a unique key over user_id and client_id. The new scope replaces
// the old one and is not merged with it, so a caller that wants to keep earlier scopes has to pass
// them too.
std::expected<void, Error> OIDCGrantStore::RecordConsent(int64_t user_id,
                                                         std::string_view client_id,
                                                         std::string_view scope) const {
  return Done(
      db_.Exec("INSERT INTO oidc_consents (user_id, client_id, scope, granted_at) "
               "VALUES (?, ?, ?, CURRENT_TIMESTAMP) ON CONFLICT(user_id, client_id) DO UPDATE SET "
               "scope = excluded.scope, granted_at = CURRENT_TIMESTAMP",
               {user_id, client_id, scope}));
}

std::expected<void, Error> OIDCGrantStore::InsertRefresh(std::string_view token,
                                                         const RefreshTokenRow& row) const {
  return Done(
      db_.Exec("INSERT INTO oidc_refresh_tokens (token, client_id, user_id, scope, expires_at) "
               "VALUES (?, ?, ?, ?, ?)",
               {GrantDigest(token), row.client_id, row.user_id, row.scope, row.expires_at}));
}

// Revoked and expired tokens are found too, which lets a caller tell a reused token from an
// unknown one.
std::expected<std::optional<RefreshTokenRow>, Error> OIDCGrantStore::FindRefresh(
    std::string_view token) const {
  auto row = db_.QueryRow(
      "SELECT client_id, user_id, scope, expires_at, revoked FROM oidc_refresh_tokens "
      "WHERE token = ?",
      {GrantDigest(token)});
  if (!row) return std::unexpected(row.error());
  if (!row->has_value()) return std::nullopt;
  const Row& r = **row;
  return RefreshTokenRow{TextOr(r, 0), r.Int(1), TextOr(r, 2), TextOr(r, 3),
                         !r.IsNull(4) && r.Int(4) != 0};
}

// Returns 0 for an unknown token as well as for one already revoked; FindRefresh tells the two
// apart.
std::expected<int64_t, Error> OIDCGrantStore::ConsumeRefresh(std::string_view token) const {
  return Conditional(db_,
                     "UPDATE oidc_refresh_tokens SET revoked = 1 WHERE token = ? AND revoked = 0",
                     {GrantDigest(token)});
}

// Succeeds whether or not a row matched, so an unknown token, another client's token and a
// repeated call all look the same to the caller.
std::expected<void, Error> OIDCGrantStore::RevokeRefresh(std::string_view token,
                                                         std::string_view client_id) const {
  return Done(
      db_.Exec("UPDATE oidc_refresh_tokens SET revoked = 1 WHERE token = ? AND client_id = ?",
               {GrantDigest(token), client_id}));
}

std::expected<void, Error> OIDCGrantStore::RevokeClientRefreshTokens(
    std::string_view client_id) const {
  return Done(
      db_.Exec("UPDATE oidc_refresh_tokens SET revoked = 1 WHERE client_id = ?", {client_id}));
}

// The status is fixed to 'pending' in the statement; row.status and row.user_id are not used.
std::expected<void, Error> OIDCGrantStore::InsertDevice(std::string_view device_code,
                                                        const DeviceCodeRow& row) const {
  return Done(db_.Exec(
      "INSERT INTO oidc_device_codes (device_code, user_code, client_id, scope, expires_at, "
      "status) VALUES (?, ?, ?, ?, ?, 'pending')",
      {GrantDigest(device_code), row.user_code, row.client_id, row.scope, row.expires_at}));
}

namespace {
// Both device queries select their columns in the order read here. Column 3, user_id, starts as
// nullopt and is filled only when not NULL, so an undecided row is not mistaken for user 0.
DeviceCodeRow DeviceFrom(const Row& r) {
  DeviceCodeRow d{TextOr(r, 0), TextOr(r, 1), TextOr(r, 2),
                  std::nullopt, TextOr(r, 4), TextOr(r, 5)};
  if (!r.IsNull(3)) d.user_id = r.Int(3);
  return d;
}
}  // namespace

// Does not look at expires_at, so the caller has to check it on the row returned.
std::expected<std::optional<DeviceCodeRow>, Error> OIDCGrantStore::PendingByUserCode(
    std::string_view user_code) const {
  auto row = db_.QueryRow(
      "SELECT user_code, client_id, scope, user_id, expires_at, status FROM oidc_device_codes "
      "WHERE user_code = ? AND status = 'pending' LIMIT 1",
      {user_code});
  if (!row) return std::unexpected(row.error());
  if (!row->has_value()) return std::nullopt;
  return DeviceFrom(**row);
}

// The pending test lets only the first decision count: a later one changes 0 rows and cannot
// overturn it. The status is stored as given, and TakeApprovedDevice matches only the exact text
// 'approved'.
std::expected<int64_t, Error> OIDCGrantStore::DecideDevice(std::string_view user_code,
                                                           std::string_view status,
                                                           int64_t user_id) const {
  auto r = db_.Exec(
      "UPDATE oidc_device_codes SET status = ?, user_id = ? "
      "WHERE user_code = ? AND status = 'pending'",
      {status, user_id, user_code});
  if (!r) return std::unexpected(r.error());
  return r->changes;
}

// Returns the row whatever its status, so a poll can see pending and decided codes alike.
std::expected<std::optional<DeviceCodeRow>, Error> OIDCGrantStore::FindDevice(
    std::string_view device_code) const {
  auto row = db_.QueryRow(
      "SELECT user_code, client_id, scope, user_id, expires_at, status FROM oidc_device_codes "
      "WHERE device_code = ?",
      {GrantDigest(device_code)});
  if (!row) return std::unexpected(row.error());
  if (!row->has_value()) return std::nullopt;
  return DeviceFrom(**row);
}

// Check and removal are one statement, so two polls cannot both take the row: the first gets 1,
// the next 0. A row that is not approved stays in place and also gives 0.
std::expected<int64_t, Error> OIDCGrantStore::TakeApprovedDevice(
    std::string_view device_code) const {
  auto r = db_.Exec("DELETE FROM oidc_device_codes WHERE device_code = ? AND status = 'approved'",
                    {GrantDigest(device_code)});
  if (!r) return std::unexpected(r.error());
  return r->changes;
}

}  // namespace qv::db
