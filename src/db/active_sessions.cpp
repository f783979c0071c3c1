// The active_sessions store.
#include "db/active_sessions.h"

#include <string>

namespace qv::db {

// The comparison is strict, so a row whose expires_at equals now_text stays. Deleting nothing is
// also a success, and the number of rows removed is not reported.
std::expected<void, Error> ActiveSessionStore::PurgeExpired(std::string_view now_text) const {
  auto res = db_.Exec("DELETE FROM active_sessions WHERE expires_at < ?", {now_text});
  if (!res) return std::unexpected(res.error());
  return {};
}

std::expected<std::vector<ActiveSession>, Error> ActiveSessionStore::ListForUser(
    int64_t user_id) const {
  auto rows = db_.Query(
      "SELECT jti, ip_address, user_agent, expires_at, last_active FROM active_sessions "
      "WHERE user_id = ? ORDER BY last_active DESC",
      {user_id});
  if (!rows) return std::unexpected(rows.error());
  std::vector<ActiveSession> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) {
    // The fields are filled by position, so the SELECT's column order must match the declaration
    // order of ActiveSession.
    out.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4)});
  }
  return out;
}

std::expected<std::optional<ActiveSessionStore::Found>, Error> ActiveSessionStore::FindByPrefix(
    std::string_view prefix, int64_t user_id) const {
  // The user_id condition keeps other users' sessions out of the match. Without an ORDER BY, the
  // row returned when several match is the database's choice.
  auto row =
      db_.QueryRow("SELECT jti, expires_at FROM active_sessions WHERE jti LIKE ? AND user_id = ?",
                   {std::string(prefix) + "%", user_id});
  if (!row) return std::unexpected(row.error());
  if (!row->has_value()) return std::nullopt;
  return Found{(*row)->Text(0), (*row)->Text(1)};
}

// An unknown jti also succeeds. The statement does not check the owner, so a caller acting for one
// user must establish that first, for example through FindByPrefix.
std::expected<void, Error> ActiveSessionStore::Delete(std::string_view jti) const {
  auto res = db_.Exec("DELETE FROM active_sessions WHERE jti = ?", {jti});
  if (!res) return std::unexpected(res.error());
  return {};
}

}  // namespace qv::db
