// The log endpoints over the log store: the filtered, paged query, the list of sources, and the
// caller's bookmarks of log lines (kept in log_bookmarks). The live stream is in log_stream.h.
//
//   admin.GET("/logs", qv::api::MakeGetLogs(deps));
#pragma once

#include "api/deps.h"
#include "http/context.h"

namespace qv::api {

// MakeGetLogs: GET /logs. Without a store: 503 SERVICE_UNAVAILABLE "Log aggregator not
// initialized". The filter comes from the query: source, unit, priority, keyword as received;
// limit and offset as decimal integers (0 when absent or not a number); since and until as RFC
// 3339 (no bound when absent or not parsable). Answers 200 {"logs": [...], "count": n}, the
// list never null.
http::HandlerFunc MakeGetLogs(const Deps& deps);

// MakeGetLogSources: GET /logs/sources. 503 as above; 200 {"sources": [...]}.
http::HandlerFunc MakeGetLogSources(const Deps& deps);

// MakeBookmarkLog: POST /logs/bookmarks with {"log_source", "log_line", "timestamp" (all
// required texts, stored as sent), "note" (optional)}. Without an integer user id in the
// context: 401 UNAUTHORIZED "Unauthorized"; a bad body: 400 BAD_REQUEST with the binding's
// text; a failed insert: 500 INTERNAL_ERROR "Failed to bookmark log". Answers 201 {"message":
// "Log bookmarked"}.
http::HandlerFunc MakeBookmarkLog(const Deps& deps);

// MakeGetBookmarks: GET /logs/bookmarks, the caller's own bookmarks, newest created_at first:
// 200 {"bookmarks": [{"id", "log_source", "log_line", "timestamp", "note", "created_at"}]}, the
// list never null; a row that cannot be read is skipped. 401 as above; a failed query: 500
// INTERNAL_ERROR "Failed to fetch bookmarks".
http::HandlerFunc MakeGetBookmarks(const Deps& deps);

}  // namespace qv::api
