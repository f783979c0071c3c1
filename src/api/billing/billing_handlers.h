// The public endpoint the billing systems post their webhooks to.
//
//   POST /public/billing/webhooks/:provider   HandleBillingWebhook (raw JSON body, at most 1 MiB)
#pragma once

#include <cstdint>

#include "api/deps.h"
#include "http/context.h"

namespace qv::api {

// kBillingWebhookBodyMax is the most of a webhook body the handler reads.
inline constexpr uint64_t kBillingWebhookBodyMax = 1048576;

// MakeHandleBillingWebhook makes HandleBillingWebhook over deps.db and deps.notifier. In order:
//   provider (trimmed, lower-cased) not whmcs or blesta   404 NOT_FOUND "Unsupported billing
//                                                         provider"
//   the body cannot be read or is over 1 MiB              400 BAD_REQUEST "Failed to read
//                                                         webhook body"
//   ProcessBillingWebhook fails                           by the error (api/quotas/quota_errors.h)
//   otherwise                                             200 the BillingWebhookResult
// The route's own body limit must lie above 1 MiB, so that an oversized body is refused here.
http::HandlerFunc MakeHandleBillingWebhook(const Deps& deps);

}  // namespace qv::api
