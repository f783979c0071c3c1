// The active_sessions table's store for listing and revoking sessions: one row per issued
// session token (written by the session layer when it issues a token), read back per user and
// removed on revocation or after expiry.
//
//   db::ActiveSessionStore sessions(*db);
//   (void)sessions.PurgeExpired(base::FormatRFC3339Local(now));
//   auto rows = sessions.ListForUser(user_id);  // newest first
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"

namespace qv::db {

// ActiveSession is one active_sessions row as the session list shows it.
struct ActiveSession {
  std::string jti;          // the token's full id
  std::string ip_address;   // client address at issue
  std::string user_agent;   // User-Agent at issue
  std::string expires_at;   // RFC 3339 text as stored (local offset)
  std::string last_active;  // the row's write time, RFC 3339 in UTC as date columns read back
};

// ActiveSessionStore reads and deletes active_sessions rows on one handle; like UserStore it
// holds no state of its own and every call runs one statement.
class ActiveSessionStore {
 public:
  explicit ActiveSessionStore(Database& db) : db_(db) {}

  // PurgeExpired deletes the rows of every user whose expires_at sorts before `now_text` (the
  // stored form: local RFC 3339, compared as text, as the pruning loop does).
  [[nodiscard]] std::expected<void, Error> PurgeExpired(std::string_view now_text) const;

  // ListForUser returns the user's rows, newest last_active first.
  [[nodiscard]] std::expected<std::vector<ActiveSession>, Error> ListForUser(int64_t user_id) const;

  // FindByPrefix returns the first of the user's rows whose jti matches `prefix` followed by
  // "%" under SQL LIKE ("%" and "_" in the prefix act as wildcards, ASCII case is ignored), as
  // {jti, expires_at}; nullopt when none matches.
  struct Found {
    std::string jti;
    std::string expires_at;
  };
  [[nodiscard]] std::expected<std::optional<Found>, Error> FindByPrefix(std::string_view prefix,
                                                                        int64_t user_id) const;

  // Delete removes the row of exactly `jti`.
  [[nodiscard]] std::expected<void, Error> Delete(std::string_view jti) const;

 private:
  Database& db_;
};

}  // namespace qv::db
