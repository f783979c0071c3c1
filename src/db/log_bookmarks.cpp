// The log bookmark store.
#include "db/log_bookmarks.h"

#include <nlohmann/json.hpp>

namespace qv::db {
namespace {

// Stores and lists log bookmarks through two fixed statements, one per store method. The values
// bound on insert and the columns read back are matched purely by position, so a change to either
// column list must be carried into the code that uses it. Database errors go back to the caller
// unchanged.
constexpr std::string_view kInsert =
    "INSERT INTO log_bookmarks (user_id, log_source, log_line, timestamp, note) VALUES "
    "(?, ?, ?, ?, ?)";
// Rows that share a created_at come back in no fixed order, as there is no second sort key.
constexpr std::string_view kListFor =
    "SELECT id, log_source, log_line, timestamp, note, created_at FROM log_bookmarks "
    "WHERE user_id = ? ORDER BY created_at DESC";

}  // namespace

nlohmann::ordered_json LogBookmark::ToJSON() const {
  return {
      {"id", ID},     {"log_source", LogSource}, {"log_line", LogLine}, {"timestamp", Timestamp},
      {"note", Note}, {"created_at", CreatedAt}};
}

std::expected<void, Error> LogBookmarkStore::Add(int64_t user_id, std::string_view log_source,
                                                 std::string_view log_line,
                                                 std::string_view timestamp,
                                                 std::string_view note) const {
  auto res = db_.Exec(kInsert, {user_id, log_source, log_line, timestamp, note});
  if (!res) return std::unexpected(res.error());
  return {};
}

std::expected<std::vector<LogBookmark>, Error> LogBookmarkStore::ListFor(int64_t user_id) const {
  auto rows = db_.Query(kListFor, {user_id});
  if (!rows) return std::unexpected(rows.error());
  std::vector<LogBookmark> out;
  for (const Row& row : *rows) {
    bool readable = true;
    // The flag only ever turns false: a row whose note alone is NULL ends up unreadable and is
    // dropped, while the rows after it are still listed.
    for (int i = 0; i < row.size(); ++i) readable = readable && !row.IsNull(i);
    if (!readable) continue;
    out.push_back(LogBookmark{.ID = row.Int(0),
                              .LogSource = row.Text(1),
                              .LogLine = row.Text(2),
                              .Timestamp = row.Text(3),
                              .Note = row.Text(4),
                              .CreatedAt = row.Text(5)});
  }
  return out;
}

}  // namespace qv::db
