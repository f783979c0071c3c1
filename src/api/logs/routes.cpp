// The log routes.
#include "api/logs/routes.h"

#include "api/logs/log_handlers.h"
#include "api/logs/log_stream.h"
#include "config/timings.h"

namespace qv::api {

// Builds the log rows, with the live stream in the auth group and the query, sources and bookmark
// rows in the admin group. The stream options are settled before the table and passed to the
// handler's factory, so the filter wait is fixed for all its connections.
std::vector<RouteRow> LogsRoutes(const Deps& deps) {
  constexpr auto kAuth = RouteGroup::kAuth;
  constexpr auto kAdmin = RouteGroup::kAdmin;
  LogStreamOptions stream;
  // Without an override the struct's own default of 2000 ms stays; write_wait and read_limit keep
  // their defaults either way.
  stream.filter_wait = config::ReadTimingOverrides().log_filter_wait.value_or(stream.filter_wait);
  // clang-format off
  return {
      {kAuth, "GET", "/ws/logs", MakeHandleLogWebSocket(deps, stream),
       {"System", "Open the live log stream (WebSocket; first message: the filter)", "", "",
        "text/plain"}},
      {kAdmin, "GET", "/logs", MakeGetLogs(deps),
       {"System", "Query the recent host log lines (filtered, paged, newest first)"}},
      {kAdmin, "GET", "/logs/sources", MakeGetLogSources(deps),
       {"System", "List the sources of the stored log lines"}},
      {kAdmin, "POST", "/logs/bookmarks", MakeBookmarkLog(deps),
       {"System", "Bookmark a log line", "GenericObject", "MessageResponse"}},
      {kAdmin, "GET", "/logs/bookmarks", MakeGetBookmarks(deps),
       {"System", "List the caller's log bookmarks, newest first"}},
  };
  // clang-format on
}

}  // namespace qv::api
