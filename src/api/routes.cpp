// The HTTP API's route table and its registration under the two prefixes and the root.
#include "api/routes.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "api/actions/routes.h"
#include "api/advisors/routes.h"
#include "api/ai/routes.h"
#include "api/audit/routes.h"
#include "api/auth/routes.h"
#include "api/backup_schedule/routes.h"
#include "api/backups/routes.h"
#include "api/billing/routes.h"
#include "api/cluster/routes.h"
#include "api/files/routes.h"
#include "api/hardware/routes.h"
#include "api/health/routes.h"
#include "api/logs/routes.h"
#include "api/media/routes.h"
#include "api/metrics/routes.h"
#include "api/middleware/api_version.h"
#include "api/middleware/auth_middleware.h"
#include "api/middleware/csrf.h"
#include "api/middleware/host_validation.h"
#include "api/middleware/rate_limiter.h"
#include "api/middleware/request_middleware.h"
#include "api/middleware/routes.h"
#include "api/network/routes.h"
#include "api/notifications/routes.h"
#include "api/oidc/routes.h"
#include "api/packages/routes.h"
#include "api/quotas/routes.h"
#include "api/services/routes.h"
#include "api/settings/routes.h"
#include "api/updater/routes.h"
#include "api/users/routes.h"
#include "api/ws/routes.h"
#include "db/database.h"
#include "docs/openapi.h"
#include "docs/swagger_ui.h"

namespace qv::api {
namespace {

constexpr auto kPublic = RouteGroup::kPublic;
constexpr auto kAuth = RouteGroup::kAuth;
constexpr auto kAdmin = RouteGroup::kAdmin;

// The API document row; its handler is filled once the table it describes is known.
constexpr RouteKey kOpenAPIRow = {kPublic, "GET", "/openapi.yaml"};

// DocsRoutes are the API document and the Swagger UI; the document row's handler is filled
// once the table it describes is known.
std::vector<RouteRow> DocsRoutes() {
  // clang-format off
  return {
      {kPublic, "GET", "/openapi.yaml", nullptr,
       {"System", "The OpenAPI document of this API", "", "", "application/yaml"},
       RouteLimiter::kNone, {}, /*run_inline=*/true},
      {kPublic, "GET", "/swagger/*any", docs::SwaggerUI(docs::SwaggerUIDir()),
       {"System", "Swagger UI pages and the Swagger document", "", "", "text/html"}},
  };
  // clang-format on
}

// AllV1Rows is the full table: every feature's rows, features in this fixed order, grouped
// "/public", then "/auth", then "/admin" (a stable partition, so each group keeps the feature
// order). Features arrive here with their folders: Google sign-in; the OpenID Connect provider
// (with the discovery document at the root); billing webhooks; the marketplace and package
// jobs; live logs; active sessions; two-factor codes; settings; the file share; updates;
// hardware and network; notifications; quotas; backups and their schedule; the cluster; the AI
// routes; pending actions; the audit log.
std::vector<RouteRow> AllV1Rows(const Deps& deps) {
  std::vector<RouteRow> rows;
  for (auto&& feature :
       {DocsRoutes(), CSRFRoutes(deps), WSRoutes(deps), AuthRoutes(deps), OIDCRoutes(deps),
        BillingRoutes(deps), BackupsRoutes(deps), SettingsRoutes(deps), UsersRoutes(deps),
        QuotaRoutes(deps), FileShareRoutes(deps), ServicesRoutes(deps), FileShareAdminRoutes(deps),
        MarketplaceRoutes(deps), UpdaterRoutes(deps), MetricsRoutes(deps), HardwareRoutes(deps),
        NetworkRoutes(deps), BackupScheduleRoutes(deps), ClusterRoutes(deps),
        NotificationRoutes(deps), LogsRoutes(deps), AIRoutes(deps), MediaRoutes(deps),
        AdvisorRoutes(deps), ActionsRoutes(deps), AuditRoutes(deps)}) {
    rows.insert(rows.end(), feature.begin(), feature.end());
  }
  std::stable_partition(rows.begin(), rows.end(),
                        [](const RouteRow& r) { return r.group == RouteGroup::kPublic; });
  std::stable_partition(rows.begin(), rows.end(),
                        [](const RouteRow& r) { return r.group != RouteGroup::kAdmin; });
  return rows;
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
std::string OpenAPIDocument(const std::vector<RouteRow>& rows, const Deps& deps) {
  std::vector<docs::OperationDoc> ops;
  for (const RouteRow& row : rows) {
    ops.push_back(
        DocOf(row, std::string(GroupPath(row.group)) + std::string(row.path), AccessOf(row.group)));
  }
  for (const RouteRow& row : RootRouteTable(deps)) {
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

// A database call that has held the connection this long is a long one (a write of many rows,
// a transaction, a backup): quick-read rows that arrive meanwhile run on the worker pool.
constexpr std::chrono::milliseconds kLongDatabaseCall{1};

// QuickReadOffload is the dispatch-time test of quick-read rows (see RouteRow::quick_reads);
// null when they run on the pool in this server.
std::function<bool()> QuickReadOffload(const Deps& deps) {
  if (deps.redis != nullptr) return nullptr;
  return [db = deps.db] { return db != nullptr && db->HeldLongerThan(kLongDatabaseCall); };
}

void RegisterRow(http::RouterGroup& group, const RouteRow& row, const PrefixLimiters& limiters,
                 const std::function<bool()>& quick_offload) {
  http::HandlersChain chain;
  if (auto limiter = limiters.For(row.limiter)) chain.push_back(RateLimitMiddleware(limiter));
  for (const auto& mw : row.middleware) chain.push_back(mw);
  chain.push_back(row.handler);
  auto route = group.Handle(row.method, row.path, std::move(chain));
  if (row.run_inline) {
    route.Inline();
  } else if (row.quick_reads && quick_offload) {
    route.InlineUnless(quick_offload);
  }
  if (row.body_limit) route.BodyLimit(*row.body_limit);
}

void RegisterGroupRows(http::RouterGroup& group, RouteGroup which,
                       const std::vector<RouteRow>& rows, const PrefixLimiters& limiters,
                       const std::function<bool()>& quick_offload) {
  for (const RouteRow& row : rows) {
    if (row.group == which) RegisterRow(group, row, limiters, quick_offload);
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

std::vector<RouteRow> V1RouteTable(const Deps& deps, const RouteExclusions& excluded) {
  std::vector<RouteRow> rows;
  for (RouteRow& row : AllV1Rows(deps)) {
    if (!excluded.contains(KeyOf(row))) rows.push_back(std::move(row));
  }
  for (RouteRow& row : rows) {
    if (KeyOf(row) == kOpenAPIRow) {
      row.handler =
          docs::GetOpenAPISpec(std::make_shared<const std::string>(OpenAPIDocument(rows, deps)));
    }
  }
  return rows;
}

std::vector<RouteRow> RootRouteTable(const Deps& deps) {
  std::vector<RouteRow> rows = OIDCRootRoutes(deps);
  for (RouteRow& row : HealthRootRoutes(deps)) rows.push_back(std::move(row));
  for (RouteRow& row : MetricsRootRoutes(deps)) rows.push_back(std::move(row));
  return rows;
}

void RegisterRouteTable(http::RouterGroup& prefix, const std::vector<RouteRow>& rows,
                        const Deps& deps) {
  prefix.Use(HostValidationMiddleware());
  const PrefixLimiters limiters;
  const std::function<bool()> quick_offload = QuickReadOffload(deps);
  const bool csrf = !CSRFDisabled();

  auto pub = prefix.Group("/public");
  RegisterGroupRows(pub, RouteGroup::kPublic, rows, limiters, quick_offload);

  http::HandlersChain auth_gates = {AuthMiddleware(deps)};
  if (csrf) auth_gates.push_back(CSRFMiddleware(deps));
  auto auth = prefix.Group("/auth", std::move(auth_gates));
  RegisterGroupRows(auth, RouteGroup::kAuth, rows, limiters, quick_offload);

  http::HandlersChain admin_gates = {AuthMiddleware(deps), AdminOnly()};
  if (csrf) admin_gates.push_back(CSRFMiddleware(deps));
  auto admin = prefix.Group("/admin", std::move(admin_gates));
  RegisterGroupRows(admin, RouteGroup::kAdmin, rows, limiters, quick_offload);
}

void RegisterRoutes(http::Engine& engine, const Deps& deps) {
  engine.Use(RecoveryMiddleware());
  engine.Use(RequestIDMiddleware());
  engine.Use(SecurityHeadersMiddleware());

  auto legacy = engine.Group("/api", {APIVersionMiddleware("v1")});
  registerV1Routes(legacy, deps);
  auto v1 = engine.Group("/api/v1", {ForceAPIVersion("v1")});
  registerV1Routes(v1, deps);

  http::RouterGroup& root = engine;  // Engine::Handle(Request) hides the registering overload
  for (const RouteRow& row : RootRouteTable(deps)) {
    auto route = root.Handle(row.method, row.path, {row.handler});
    if (row.run_inline) route.Inline();
    if (row.body_limit) route.BodyLimit(*row.body_limit);
  }
}

}  // namespace qv::api
