// The HTTP API's route table and its registration under the two prefixes and the root.
#include "api/routes.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "api/api_version.h"
#include "api/auth_middleware.h"
#include "api/csrf.h"
#include "api/health.h"
#include "api/host_validation.h"
#include "api/local_auth.h"
#include "api/metrics_handlers.h"
#include "api/profile.h"
#include "api/prometheus.h"
#include "api/rate_limiter.h"
#include "api/request_middleware.h"
#include "api/service_control_handler.h"
#include "api/services_handlers.h"
#include "api/session_answer.h"
#include "api/setup.h"
#include "api/ws_handlers.h"
#include "docs/openapi.h"
#include "docs/swagger_ui.h"

namespace qv::api {
namespace {

constexpr auto kPublic = RouteGroup::kPublic;
constexpr auto kAuth = RouteGroup::kAuth;
constexpr auto kAdmin = RouteGroup::kAdmin;

// The API document row; its handler is filled once the table it describes is known.
constexpr RouteKey kOpenAPIRow = {kPublic, "GET", "/openapi.yaml"};

// AllV1Rows is the full table, in registration order: "/public", then "/auth", then "/admin".
// Rows arrive here with their features: sign-in, set-up and the session answer; Google
// sign-in; the OpenID Connect provider (with the discovery document at the root); billing
// webhooks; the marketplace and package jobs; the WebSocket hub and live logs; active sessions;
// two-factor codes; settings; the file share; updates; hardware and network; notifications;
// quotas; backups and their schedule; the cluster; the AI routes; pending actions; the audit
// log.
std::vector<RouteRow> AllV1Rows() {
  // clang-format off
  return {
      // ---- /public ----
      {kPublic, "GET", "/openapi.yaml", nullptr,
       {"System", "The OpenAPI document of this API", "", "", "application/yaml"},
       RouteLimiter::kNone, {}, /*run_inline=*/true},
      {kPublic, "GET", "/swagger/*any", docs::SwaggerUI(docs::SwaggerUIDir()),
       {"System", "Swagger UI pages and the Swagger document", "", "", "text/html"}},
      {kPublic, "GET", "/csrf-token", issueCSRFToken,
       {"Auth", "Issue a CSRF token (also set as the csrf_token cookie)"}},
      {kPublic, "POST", "/auth/login", LocalLogin,
       {"Auth", "Sign in with user name and password", "LoginRequest"},
       RouteLimiter::kLogin},
      {kPublic, "POST", "/auth/setup", SetupAdmin,
       {"Auth", "Create the first administrator", "LoginRequest"},
       RouteLimiter::kLogin},
      {kPublic, "GET", "/auth/setup/check", CheckSetupNeeded,
       {"Auth", "Tell whether the first administrator still has to be created"}},

      // ---- /auth ----
      {kAuth, "GET", "/ws", HandleWebSocket,
       {"System", "Open the live WebSocket (ticket or session required)", "", "", "text/plain"}},
      {kAuth, "GET", "/ws/ticket", IssueWSTicket,
       {"System", "Issue a single-use WebSocket ticket (30 s)"}},
      {kAuth, "GET", "/session", GetSession,
       {"Auth", "The signed-in user's session", "", "User"}},
      {kAuth, "POST", "/logout", Logout,
       {"Auth", "Sign out: revoke the session token and clear the cookie", "", "MessageResponse"}},
      {kAuth, "PUT", "/profile", UpdateProfile,
       {"Auth", "Change the signed-in user's e-mail address", "GenericObject",
        "MessageResponse"}},
      {kAuth, "GET", "/services", getServices,
       {"Services", "List the managed services with state, uptime and version", "", "ServiceMap"}},
      {kAuth, "GET", "/system/metrics", getSystemMetrics,
       {"System", "Live host metrics snapshot", "", "SystemMetrics"}},

      // ---- /admin ----
      {kAdmin, "GET", "/services", getServices,
       {"Services", "List the managed services with state, uptime and version", "", "ServiceMap"}},
      {kAdmin, "POST", "/services/:name/control", controlService,
       {"Services", "Start, stop or restart a service", "ServiceControlRequest",
        "MessageResponse"}},
      {kAdmin, "GET", "/system/metrics", getSystemMetrics,
       {"System", "Live host metrics snapshot", "", "SystemMetrics"}},
  };
  // clang-format on
}

docs::Access AccessOf(RouteGroup group) {
  switch (group) {
    case RouteGroup::kPublic:
      return docs::Access::kPublic;
    case RouteGroup::kAuth:
      return docs::Access::kSignedIn;
    case RouteGroup::kAdmin:
      return docs::Access::kAdmin;
  }
  return docs::Access::kPublic;
}

docs::OperationDoc DocOf(const RouteRow& row, std::string path, docs::Access access) {
  return docs::OperationDoc{.method = std::string(row.method),
                            .path = std::move(path),
                            .access = access,
                            .tag = std::string(row.doc.tag),
                            .summary = std::string(row.doc.summary),
                            .request_schema = std::string(row.doc.request_schema),
                            .response_schema = std::string(row.doc.response_schema),
                            .response_type = std::string(row.doc.response_type),
                            .rate_limited = row.limiter != RouteLimiter::kNone};
}

// OpenAPIDocument writes the document of `rows` (under a prefix) and the root routes.
std::string OpenAPIDocument(const std::vector<RouteRow>& rows) {
  std::vector<docs::OperationDoc> ops;
  for (const RouteRow& row : rows) {
    ops.push_back(
        DocOf(row, std::string(GroupPath(row.group)) + std::string(row.path), AccessOf(row.group)));
  }
  for (const RouteRow& row : RootRouteTable()) {
    ops.push_back(DocOf(row, std::string(row.path), docs::Access::kRoot));
  }
  return docs::OpenAPIYAML(ops);
}

RouteKey KeyOf(const RouteRow& row) { return {row.group, row.method, row.path}; }

// PrefixLimiters are the four limiters of one prefix.
struct PrefixLimiters {
  std::shared_ptr<rateLimiter> login = newRateLimiter(5, std::chrono::seconds(60));
  std::shared_ptr<rateLimiter> oidc = newRateLimiter(10, std::chrono::seconds(60));
  std::shared_ptr<rateLimiter> billing = newRateLimiter(30, std::chrono::seconds(60));
  std::shared_ptr<rateLimiter> ai = newRateLimiter(20, std::chrono::seconds(60));

  std::shared_ptr<rateLimiter> For(RouteLimiter which) const {
    switch (which) {
      case RouteLimiter::kNone:
        return nullptr;
      case RouteLimiter::kLogin:
        return login;
      case RouteLimiter::kOIDC:
        return oidc;
      case RouteLimiter::kBillingWebhook:
        return billing;
      case RouteLimiter::kAI:
        return ai;
    }
    return nullptr;
  }
};

void RegisterRow(http::RouterGroup& group, const RouteRow& row, const PrefixLimiters& limiters) {
  http::HandlersChain chain;
  if (auto limiter = limiters.For(row.limiter)) chain.push_back(RateLimitMiddleware(limiter));
  for (const auto& mw : row.middleware) chain.push_back(mw);
  chain.push_back(row.handler);
  auto route = group.Handle(row.method, row.path, std::move(chain));
  if (row.run_inline) route.Inline();
}

void RegisterGroupRows(http::RouterGroup& group, RouteGroup which,
                       const std::vector<RouteRow>& rows, const PrefixLimiters& limiters) {
  for (const RouteRow& row : rows) {
    if (row.group == which) RegisterRow(group, row, limiters);
  }
}

}  // namespace

std::string_view GroupPath(RouteGroup group) {
  switch (group) {
    case RouteGroup::kPublic:
      return "/public";
    case RouteGroup::kAuth:
      return "/auth";
    case RouteGroup::kAdmin:
      return "/admin";
  }
  return "";
}

std::vector<RouteRow> V1RouteTable(const RouteExclusions& excluded) {
  std::vector<RouteRow> rows;
  for (RouteRow& row : AllV1Rows()) {
    if (!excluded.contains(KeyOf(row))) rows.push_back(std::move(row));
  }
  for (RouteRow& row : rows) {
    if (KeyOf(row) == kOpenAPIRow) {
      row.handler =
          docs::GetOpenAPISpec(std::make_shared<const std::string>(OpenAPIDocument(rows)));
    }
  }
  return rows;
}

std::vector<RouteRow> RootRouteTable() {
  // clang-format off
  return {
      {kPublic, "GET", "/health", HealthCheck,
       {"System", "Health summary: database reachability and latency, uptime, version"}},
      {kPublic, "GET", "/health/live", HealthLive,
       {"System", "Liveness probe"},
       RouteLimiter::kNone, {}, /*run_inline=*/true},
      {kPublic, "GET", "/health/ready", HealthReady,
       {"System", "Readiness probe: database and Redis (503 when either is down)"}},
      {kPublic, "GET", "/metrics", HandleMetrics,
       {"System", "Prometheus metrics (text exposition format 0.0.4)", "", "", "text/plain"}},
  };
  // clang-format on
}

void RegisterRouteTable(http::RouterGroup& prefix, const std::vector<RouteRow>& rows) {
  prefix.Use(HostValidationMiddleware());
  const PrefixLimiters limiters;
  const bool csrf = !CSRFDisabled();

  auto pub = prefix.Group("/public");
  RegisterGroupRows(pub, RouteGroup::kPublic, rows, limiters);

  http::HandlersChain auth_gates = {AuthMiddleware()};
  if (csrf) auth_gates.push_back(CSRFMiddleware());
  auto auth = prefix.Group("/auth", std::move(auth_gates));
  RegisterGroupRows(auth, RouteGroup::kAuth, rows, limiters);

  http::HandlersChain admin_gates = {AuthMiddleware(), AdminOnly()};
  if (csrf) admin_gates.push_back(CSRFMiddleware());
  auto admin = prefix.Group("/admin", std::move(admin_gates));
  RegisterGroupRows(admin, RouteGroup::kAdmin, rows, limiters);
}

void RegisterRoutes(http::Engine& engine) {
  engine.Use(RecoveryMiddleware());
  engine.Use(RequestIDMiddleware());
  engine.Use(SecurityHeadersMiddleware());

  auto legacy = engine.Group("/api", {APIVersionMiddleware("v1")});
  registerV1Routes(legacy);
  auto v1 = engine.Group("/api/v1", {ForceAPIVersion("v1")});
  registerV1Routes(v1);

  http::RouterGroup& root = engine;  // Engine::Handle(Request) hides the registering overload
  for (const RouteRow& row : RootRouteTable()) {
    auto route = root.Handle(row.method, row.path, {row.handler});
    if (row.run_inline) route.Inline();
  }
}

}  // namespace qv::api
