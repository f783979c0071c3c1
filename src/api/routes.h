// The HTTP API's route table: the engine-wide middleware, the two prefixes "/api" (legacy,
// with version negotiation) and "/api/v1" that carry the same routes, the three access groups
// under each prefix, four rate limiters per prefix, and the routes at the server root.
//
//   qv::api::RegisterRoutes(engine, deps);  // once, after the CORS layer is installed
//
// Request order: the framework's access log and recovery, CORS, then RecoveryMiddleware,
// RequestIDMiddleware, SecurityHeadersMiddleware; under a prefix its version middleware, then
// HostValidationMiddleware; then the group's gates:
//   /public  none
//   /auth    AuthMiddleware, CSRFMiddleware (unless CSRF_DISABLED is "true")
//   /admin   AuthMiddleware, AdminOnly, CSRFMiddleware (same condition)
// then the row's limiter and route middleware, then its handler.
//
// The table is one list of rows (V1RouteTable), made of each feature's rows. A feature folder
// exports its rows from its own routes.h (`AuthRoutes(deps)`, `WSRoutes(deps)`, ...); AllV1Rows
// below concatenates them in the fixed feature order and registers every group's rows in that
// order. A build that serves fewer routes registers the same table minus a set of excluded rows
// (RouteKey).
//
// A new handler: write it as a factory or plain function in its feature folder, read what it
// needs from the request context (AuthMiddleware has already put "user_id", "user_role" and the
// caller's account row there: callerAccount(c); resolveSessionToken returns the token the gate
// already checked), answer errors through api/errors.h, and add its row to the folder's
// XRoutes() with its group, limiter, body limit and document text. Its database statements are
// constant texts with "?" for every value (each text is prepared once and kept). By default a
// row runs on the worker pool, where it may block; a row whose handler only does a few point
// reads may say `quick_reads` and skip the hand-over to a worker (see route_row.h).
#pragma once

#include <string_view>
#include <vector>

#include "api/deps.h"
#include "api/route_row.h"
#include "http/engine.h"

namespace qv::api {

// GroupPath is "/public", "/auth" or "/admin".
std::string_view GroupPath(RouteGroup group);

// V1RouteTable returns the rows of one prefix in registration order, less `excluded`. The
// API document row serves the document generated from exactly these rows and the root routes.
std::vector<RouteRow> V1RouteTable(const Deps& deps, const RouteExclusions& excluded = {});

// RootRouteTable returns the routes at the server root (their group is unused): the health
// probes and the Prometheus metrics, with the engine-wide middleware only.
std::vector<RouteRow> RootRouteTable(const Deps& deps);

// RegisterRouteTable registers `rows` under `prefix`: adds HostValidationMiddleware to the
// prefix (ALLOWED_HOSTS read now), makes the prefix's four limiters (60-second windows), reads
// CSRF_DISABLED once, and makes the "/public", "/auth" and "/admin" groups with their gates,
// registering each group's rows in table order.
void RegisterRouteTable(http::RouterGroup& prefix, const std::vector<RouteRow>& rows,
                        const Deps& deps);

// registerV1Routes registers this build's table under one prefix; called once for "/api" and
// once for "/api/v1".
void registerV1Routes(http::RouterGroup& prefix, const Deps& deps);

// RegisterRoutes attaches the whole API to `engine`: RecoveryMiddleware, RequestIDMiddleware
// and SecurityHeadersMiddleware engine-wide; "/api" with APIVersionMiddleware("v1") and
// "/api/v1" with ForceAPIVersion("v1"), each through registerV1Routes; then the root routes.
void RegisterRoutes(http::Engine& engine, const Deps& deps);

}  // namespace qv::api
