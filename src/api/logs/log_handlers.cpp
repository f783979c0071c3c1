// The log query, sources and bookmark handlers.
#include "api/logs/log_handlers.h"

#include <nlohmann/json.hpp>
#include <string>

#include "api/bind.h"
#include "api/errors.h"
#include "api/middleware/auth_middleware.h"
#include "base/rfc3339.h"
#include "base/text.h"
#include "db/database.h"
#include "db/log_bookmarks.h"
#include "services/log_store.h"

namespace qv::api {
namespace {

using nlohmann::ordered_json;

// Answers log queries and source lists from the log aggregator, and stores and lists bookmarks
// through the database. The Make functions copy a raw pointer out of deps, and a null one is
// caught on each request: 503 for the aggregator, 500 for the database. The bookmark handlers take
// the user id from the request context and not from the body, so callers write and list under
// their own id.
constexpr std::string_view kNotInitialized = "Log aggregator not initialized";

// BookmarkRequest is the bookmark body.
struct BookmarkRequest {
  static constexpr http::FieldSpec kFields[] = {
      {"log_source", http::JSONType::kString, true},
      {"log_line", http::JSONType::kString, true},
      {"timestamp", http::JSONType::kString, true},
      {"note", http::JSONType::kString, false},
  };
  // Relies on the required fields having been checked against kFields: operator[] on a const JSON
  // object is undefined for an absent key.
  static BookmarkRequest FromJSON(const ordered_json& body) {
    BookmarkRequest r;
    r.log_source = body["log_source"].get<std::string>();
    r.log_line = body["log_line"].get<std::string>();
    r.timestamp = body["timestamp"].get<std::string>();
    // Only a string is copied, so an absent or null note stays empty.
    if (auto it = body.find("note"); it != body.end() && it->is_string()) r.note = *it;
    return r;
  }
  std::string log_source;
  std::string log_line;
  std::string timestamp;
  std::string note;
};

// Absent and unparsable values both give 0, so limit=abc builds the same filter as no limit; what
// 0 means is left to the aggregator's Query.
int64_t IntQuery(http::Context& c, std::string_view key) {
  auto v = c.Query(key);
  if (!v) return 0;
  return base::ParseInt(*v).value_or(0);
}

// A malformed time drops that bound instead of failing the request, just as if the parameter had
// not been sent.
std::optional<base::TimePoint> TimeQuery(http::Context& c, std::string_view key) {
  auto v = c.Query(key);
  if (!v) return std::nullopt;
  auto t = base::ParseRFC3339(*v);
  if (!t) return std::nullopt;
  return t->time;
}

void GetLogs(http::Context& c, const services::LogAggregator& logs) {
  services::LogFilter f;
  f.Source = c.Query("source").value_or("");
  f.Unit = c.Query("unit").value_or("");
  f.Priority = c.Query("priority").value_or("");
  f.Keyword = c.Query("keyword").value_or("");
  f.Limit = IntQuery(c, "limit");
  f.Offset = IntQuery(c, "offset");
  f.Since = TimeQuery(c, "since");
  f.Until = TimeQuery(c, "until");
  // Starting from array() makes an empty result [], where a default-constructed value would be
  // written as null.
  ordered_json list = ordered_json::array();
  for (const services::LogEntry& e : logs.Query(f)) list.push_back(e.ToJSON());
  // Taken before the list is moved into the answer, since a moved-from list would report 0. It
  // counts the entries in this answer, not a total across pages.
  const size_t count = list.size();
  c.JSON(200, ordered_json{{"logs", std::move(list)}, {"count", count}});
}

void BookmarkLog(http::Context& c, db::Database* db) {
  auto user_id = c.GetInt64(kUserIDKey);
  if (!user_id) return Unauthorized(c, "Unauthorized");
  auto req = BindOrReply<BookmarkRequest>(c);
  // BindOrReply has already sent the 400, so nothing more may be written here.
  if (!req) return;
  // Tested after the binding, so a bad body gets its 400 even when there is no database.
  if (db == nullptr) return InternalError(c, "Failed to bookmark log");
  auto ok = db::LogBookmarkStore(*db).Add(*user_id, req->log_source, req->log_line, req->timestamp,
                                          req->note);
  if (!ok) return InternalError(c, "Failed to bookmark log");
  c.JSON(201, ordered_json{{"message", "Log bookmarked"}});
}

void GetBookmarks(http::Context& c, db::Database* db) {
  auto user_id = c.GetInt64(kUserIDKey);
  if (!user_id) return Unauthorized(c, "Unauthorized");
  if (db == nullptr) return InternalError(c, "Failed to fetch bookmarks");
  auto bookmarks = db::LogBookmarkStore(*db).ListFor(*user_id);
  // A failed query stays distinct from a user without bookmarks, who gets 200 and an empty list.
  if (!bookmarks) return InternalError(c, "Failed to fetch bookmarks");
  ordered_json list = ordered_json::array();
  for (const db::LogBookmark& b : *bookmarks) list.push_back(b.ToJSON());
  c.JSON(200, ordered_json{{"bookmarks", std::move(list)}});
}

}  // namespace

http::HandlerFunc MakeGetLogs(const Deps& deps) {
  // The pointer is copied when the handler is made, so a later change to deps.logs does not reach
  // it.
  return [logs = deps.logs](http::Context& c) {
    if (logs == nullptr) return RespondError(c, ErrorKind::kServiceUnavailable, kNotInitialized);
    GetLogs(c, *logs);
  };
}

http::HandlerFunc MakeGetLogSources(const Deps& deps) {
  return [logs = deps.logs](http::Context& c) {
    if (logs == nullptr) return RespondError(c, ErrorKind::kServiceUnavailable, kNotInitialized);
    ordered_json list = ordered_json::array();
    for (const std::string& s : logs->GetSources()) list.push_back(s);
    c.JSON(200, ordered_json{{"sources", std::move(list)}});
  };
}

http::HandlerFunc MakeBookmarkLog(const Deps& deps) {
  return [db = deps.db](http::Context& c) { BookmarkLog(c, db); };
}

http::HandlerFunc MakeGetBookmarks(const Deps& deps) {
  return [db = deps.db](http::Context& c) { GetBookmarks(c, db); };
}

}  // namespace qv::api
