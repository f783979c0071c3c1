// The log_bookmarks table's store: administrators' bookmarks of log lines, each kept for the
// user who made it. Nothing deletes them.
//
//   db::LogBookmarkStore bookmarks(*db);
//   auto ok = bookmarks.Add(user_id, "sshd", "Accepted publickey", "2026-12-19T09:00:00Z", "");
//   auto mine = bookmarks.ListFor(user_id);  // newest created_at first
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"

namespace qv::db {

// LogBookmark is one bookmark as the API lists it.
struct LogBookmark {
  int64_t ID = 0;
  std::string LogSource;
  std::string LogLine;
  std::string Timestamp;  // as sent (RFC 3339 form when it reads as a date)
  std::string Note;
  std::string CreatedAt;  // RFC 3339, as date columns read back

  bool operator==(const LogBookmark&) const = default;

  // ToJSON writes "id", "log_source", "log_line", "timestamp", "note", "created_at".
  nlohmann::ordered_json ToJSON() const;
};

// LogBookmarkStore reads and writes log_bookmarks on one handle; no state of its own.
class LogBookmarkStore {
 public:
  explicit LogBookmarkStore(Database& db) : db_(db) {}

  // Add stores a bookmark of `user_id`; the timestamp is stored as given.
  [[nodiscard]] std::expected<void, Error> Add(int64_t user_id, std::string_view log_source,
                                               std::string_view log_line,
                                               std::string_view timestamp,
                                               std::string_view note) const;

  // ListFor returns the bookmarks of `user_id` only, newest created_at first; a row with a NULL
  // column cannot be read and is skipped.
  [[nodiscard]] std::expected<std::vector<LogBookmark>, Error> ListFor(int64_t user_id) const;

 private:
  Database& db_;
};

}  // namespace qv::db
