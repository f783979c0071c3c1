// The billing webhook route.
#include "api/billing/routes.h"

#include "api/billing/billing_handlers.h"

namespace qv::api {

std::vector<RouteRow> BillingRoutes(const Deps& deps) {
  return {
      {.group = RouteGroup::kPublic,
       .method = "POST",
       .path = "/billing/webhooks/:provider",
       .handler = MakeHandleBillingWebhook(deps),
       .doc = {"Billing", "Receive a WHMCS or Blesta billing webhook", "GenericObject",
               "BillingWebhookResult"},
       .limiter = RouteLimiter::kBillingWebhook,
       .body_limit = 2 * kBillingWebhookBodyMax},
  };
}

}  // namespace qv::api
