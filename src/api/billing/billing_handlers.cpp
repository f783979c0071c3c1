// The billing webhook endpoint.
#include "api/billing/billing_handlers.h"

#include <nlohmann/json.hpp>
#include <string>

#include "api/errors.h"
#include "api/quotas/quota_errors.h"
#include "base/text.h"
#include "services/billing_webhooks.h"

namespace qv::api {
namespace {

// Accepts a webhook from one of two billing systems, reads its body up to a fixed limit and hands
// provider, headers and raw body to the billing service, whose result or error becomes the answer.
void HandleBillingWebhook(http::Context& c, const Deps& deps) {
  // Trimmed and lower-cased first, so " WHMCS " matches too.
  const std::string provider = base::ToLower(base::TrimSpace(c.Param("provider")));
  if (provider != "whmcs" && provider != "blesta") {
    return NotFoundError(c, "Unsupported billing provider");
  }
  auto body = c.ReadBody(kBillingWebhookBodyMax);
  if (!body) return BadRequest(c, "Failed to read webhook body");
  services::BillingWebhooks hooks(deps.db, deps.notifier);
  auto result = hooks.ProcessBillingWebhook(
      provider, [&c](std::string_view name) { return c.GetHeader(name); }, *body);
  if (!result) return RespondQuotaError(c, result.error());
  c.JSON(200, result->ToJSON());
}

}  // namespace

// Captures a copy of deps, so the caller's object need not outlive the handler.
http::HandlerFunc MakeHandleBillingWebhook(const Deps& deps) {
  return [deps](http::Context& c) { HandleBillingWebhook(c, deps); };
}

}  // namespace qv::api
