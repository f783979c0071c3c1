// The oidc_clients table's one store: the applications registered with the OpenID Connect
// provider (identifier, secret digest, name, redirect URIs as a JSON text).
//
//   db::OIDCClientStore clients(*db);
//   auto hash = clients.SecretHashOf(client_id);   // expected<optional<string>, Error>
//
// Holds a reference to the handle and no state; every call is one statement.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"

namespace qv::db {

// OIDCClientRow is one listed client (the digest is never read for a listing).
struct OIDCClientRow {
  std::string id;
  std::string name;
  std::string redirect_uris;  // JSON text as stored
  std::string created_at;     // as the database layer reads the column back
};

class OIDCClientStore {
 public:
  explicit OIDCClientStore(Database& db) : db_(db) {}

  // List returns every client, newest created_at first. A row whose columns do not read as
  // text is skipped.
  [[nodiscard]] std::expected<std::vector<OIDCClientRow>, Error> List() const;

  // Create inserts a client; created_at is the database's current time.
  [[nodiscard]] std::expected<void, Error> Create(std::string_view id, std::string_view secret_hash,
                                                  std::string_view name,
                                                  std::string_view redirect_uris_json) const;

  // Delete removes the client and answers the number of rows deleted (0 or 1).
  [[nodiscard]] std::expected<int64_t, Error> Delete(std::string_view id) const;

  // SecretHashOf, RedirectURIsOf and NameOf read one column of the client; nullopt when there
  // is no such client.
  [[nodiscard]] std::expected<std::optional<std::string>, Error> SecretHashOf(
      std::string_view id) const;
  [[nodiscard]] std::expected<std::optional<std::string>, Error> RedirectURIsOf(
      std::string_view id) const;
  [[nodiscard]] std::expected<std::optional<std::string>, Error> NameOf(std::string_view id) const;

 private:
  std::expected<std::optional<std::string>, Error> One(std::string_view sql,
                                                       std::string_view id) const;
  Database& db_;
};

}  // namespace qv::db
