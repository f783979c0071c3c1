// One row of the API's route table, as every feature folder writes its rows:
//
//   std::vector<RouteRow> ServicesRoutes() {
//     return {{RouteGroup::kAdmin, "POST", "/services/:name/control", controlService,
//              {"Services", "Start, stop or restart a service", "ServiceControlRequest"}}};
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "http/context.h"
#include "http/engine.h"

namespace qv::api {

// RouteGroup is a row's access group under a prefix.
enum class RouteGroup { kPublic, kAuth, kAdmin };

// RouteLimiter names the per-prefix limiter a row counts against: login (5 per 60 s, shared by
// login and set-up), OpenID Connect (10), billing webhook (30), AI (20).
enum class RouteLimiter { kNone, kLogin, kOIDC, kBillingWebhook, kAI };

// RouteDoc is what the API document says of a row.
struct RouteDoc {
  std::string_view tag;
  std::string_view summary;
  std::string_view request_schema = "";   // JSON body schema name, "" for none
  std::string_view response_schema = "";  // 200 answer schema name, "" for a generic object
  std::string_view response_type = "application/json";
};

// RouteRow is one route under a prefix.
struct RouteRow {
  RouteGroup group;
  std::string_view method;
  std::string_view path;  // under the group: "/services/:name/control"
  http::HandlerFunc handler;
  RouteDoc doc;
  RouteLimiter limiter = RouteLimiter::kNone;
  http::HandlersChain middleware = {};  // route middleware after the limiter
  bool run_inline = false;              // cheap handler that never blocks
  // body_limit bounds the request body in bytes; nullopt keeps the engine's default (1 MiB),
  // http::kNoBodyLimit lifts it (streamed uploads read the body themselves).
  std::optional<uint64_t> body_limit = std::nullopt;
  // quick_reads: besides the gates, the handler waits on nothing but a few point reads of the
  // database (by key, or on a table of a handful of rows): no writes, scans, password hashing,
  // processes, files or network. Such a row runs on the connection's I/O thread and skips the
  // hand-over to a worker and back (most of a cheap request's cost), except while the database
  // is held by a long call (that request then runs on the pool) and in a server whose session
  // store is Redis (the session gate's revocation check goes over the network): there it runs
  // on the pool like any other row. Leave it off when in doubt: the pool is always correct.
  bool quick_reads = false;
};

// RouteKey names a row, for exclusion sets.
struct RouteKey {
  RouteGroup group;
  std::string_view method;
  std::string_view path;
  auto operator<=>(const RouteKey&) const = default;
};
using RouteExclusions = std::set<RouteKey>;

}  // namespace qv::api
