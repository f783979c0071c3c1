// The disk quota routes.
#include "api/quotas/routes.h"

#include "api/quotas/quota_handlers.h"

namespace qv::api {

// Binds the quota handlers and the billing event list to their methods, paths and access groups.
// Only the caller's own quota sits in the auth group, and its path carries no user id, since that
// handler takes the user from the request context. The admin rows name the user through ":id".
std::vector<RouteRow> QuotaRoutes(const Deps& deps) {
  constexpr auto kAuth = RouteGroup::kAuth;
  constexpr auto kAdmin = RouteGroup::kAdmin;
  // clang-format off
  return {
      {kAuth, "GET", "/user/quota", MakeGetOwnQuota(deps),
       {"Quotas", "The caller's disk quota and usage", "", "UserQuota"}},
      {kAdmin, "GET", "/quotas", MakeListUserQuotas(deps),
       {"Quotas", "Every user's disk quota, as last measured"}},
      {kAdmin, "PUT", "/quotas/:id", MakeUpdateUserQuota(deps),
       {"Quotas", "Set a user's disk quota", "GenericObject"}},
      {kAdmin, "POST", "/quotas/:id/refresh", MakeRefreshUserQuota(deps),
       {"Quotas", "Measure a user's disk usage again"}},
      {kAdmin, "GET", "/billing/webhooks", MakeListBillingWebhookEvents(deps),
       {"Billing", "The recorded billing webhook events, newest first"}},
  };
  // clang-format on
}

}  // namespace qv::api
