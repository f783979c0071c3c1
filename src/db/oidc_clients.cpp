// The OpenID Connect client registry's statements.
#include "db/oidc_clients.h"

namespace qv::db {

// Runs the client registry's statements, each with its values bound to placeholders, and passes a
// database error on unchanged. The listing leaves out rows with a NULL id, name or redirect_uris,
// but keeps one with a NULL created_at as an empty text. The single-column lookups share one
// helper that separates a missing client from a NULL column, while the writes report either plain
// success or a row count.
std::expected<std::vector<OIDCClientRow>, Error> OIDCClientStore::List() const {
  auto rows = db_.Query(
      "SELECT id, name, redirect_uris, created_at FROM oidc_clients ORDER BY created_at DESC");
  if (!rows) return std::unexpected(rows.error());
  std::vector<OIDCClientRow> out;
  for (const Row& r : *rows) {
    if (r.IsNull(0) || r.IsNull(1) || r.IsNull(2)) continue;
    out.push_back({r.Text(0), r.Text(1), r.Text(2), r.IsNull(3) ? "" : r.Text(3)});
  }
  return out;
}

std::expected<void, Error> OIDCClientStore::Create(std::string_view id,
                                                   std::string_view secret_hash,
                                                   std::string_view name,
                                                   std::string_view redirect_uris_json) const {
  auto r = db_.Exec(
      "INSERT INTO oidc_clients (id, client_secret_hash, name, redirect_uris) VALUES (?, ?, ?, ?)",
      {id, secret_hash, name, redirect_uris_json});
  if (!r) return std::unexpected(r.error());
  return {};
}

// A count of 0 means the id was unknown, which is not an error here.
std::expected<int64_t, Error> OIDCClientStore::Delete(std::string_view id) const {
  auto r = db_.Exec("DELETE FROM oidc_clients WHERE id = ?", {id});
  if (!r) return std::unexpected(r.error());
  return r->changes;
}

// Runs a query that selects one column by id. Its answer has three cases: an error when the query
// fails, nullopt when no client has the id, and a text otherwise.
std::expected<std::optional<std::string>, Error> OIDCClientStore::One(std::string_view sql,
                                                                      std::string_view id) const {
  auto row = db_.QueryRow(sql, {id});
  if (!row) return std::unexpected(row.error());
  if (!row->has_value()) return std::nullopt;
  // A NULL column gives an empty string, so nullopt keeps the single meaning that the client does
  // not exist.
  return (*row)->IsNull(0) ? std::string() : (*row)->Text(0);
}

std::expected<std::optional<std::string>, Error> OIDCClientStore::SecretHashOf(
    std::string_view id) const {
  return One("SELECT client_secret_hash FROM oidc_clients WHERE id = ?", id);
}

std::expected<std::optional<std::string>, Error> OIDCClientStore::RedirectURIsOf(
    std::string_view id) const {
  return One("SELECT redirect_uris FROM oidc_clients WHERE id = ?", id);
}

std::expected<std::optional<std::string>, Error> OIDCClientStore::NameOf(
    std::string_view id) const {
  return One("SELECT name FROM oidc_clients WHERE id = ?", id);
}

}  // namespace qv::db
