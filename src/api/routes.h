// The HTTP API's route table: the engine-wide middleware, the two prefixes "/api" (legacy,
// with version negotiation) and "/api/v1" that carry the same routes, the three access groups
// under each prefix, four rate limiters per prefix, and the routes at the server root.
//
//   qv::api::RegisterRoutes(engine);  // once, after the CORS layer is installed
//
// Request order: the framework's access log and recovery, CORS, then RecoveryMiddleware,
// RequestIDMiddleware, SecurityHeadersMiddleware; under a prefix its version middleware, then
// HostValidationMiddleware; then the group's gates:
//   /public  none
//   /auth    AuthMiddleware, CSRFMiddleware (unless CSRF_DISABLED is "true")
//   /admin   AuthMiddleware, AdminOnly, CSRFMiddleware (same condition)
// then the row's limiter and route middleware, then its handler.
//
// The table is one list of rows per group (V1RouteTable). A build that serves fewer routes
// registers the same table minus a set of excluded rows (RouteKey).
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
};

// RouteKey names a row, for exclusion sets.
struct RouteKey {
  RouteGroup group;
  std::string_view method;
  std::string_view path;
  auto operator<=>(const RouteKey&) const = default;
};
using RouteExclusions = std::set<RouteKey>;

// GroupPath is "/public", "/auth" or "/admin".
std::string_view GroupPath(RouteGroup group);

// V1RouteTable returns the rows of one prefix in registration order, less `excluded`. The
// API document row serves the document generated from exactly these rows and the root routes.
std::vector<RouteRow> V1RouteTable(const RouteExclusions& excluded = {});

// RootRouteTable returns the routes at the server root (their group is unused): the health
// probes and the Prometheus metrics, with the engine-wide middleware only.
std::vector<RouteRow> RootRouteTable();

// RegisterRouteTable registers `rows` under `prefix`: adds HostValidationMiddleware to the
// prefix (ALLOWED_HOSTS read now), makes the prefix's four limiters (60-second windows), reads
// CSRF_DISABLED once, and makes the "/public", "/auth" and "/admin" groups with their gates,
// registering each group's rows in table order.
void RegisterRouteTable(http::RouterGroup& prefix, const std::vector<RouteRow>& rows);

// registerV1Routes registers this build's table under one prefix; called once for "/api" and
// once for "/api/v1".
void registerV1Routes(http::RouterGroup& prefix);

// RegisterRoutes attaches the whole API to `engine`: RecoveryMiddleware, RequestIDMiddleware
// and SecurityHeadersMiddleware engine-wide; "/api" with APIVersionMiddleware("v1") and
// "/api/v1" with ForceAPIVersion("v1"), each through registerV1Routes; then the root routes.
void RegisterRoutes(http::Engine& engine);

}  // namespace qv::api
