// The disk quota endpoints: every signed-in user reads their own quota; administrators list,
// set and refresh quotas and read the recorded billing webhook events.
//
//   GET  /auth/user/quota            GetOwnQuota
//   GET  /admin/quotas               ListUserQuotas
//   PUT  /admin/quotas/:id           UpdateUserQuota {"quota_bytes"|"quota", "source", ...}
//   POST /admin/quotas/:id/refresh   RefreshUserQuota
//   GET  /admin/billing/webhooks     ListBillingWebhookEvents ?limit=
//
// Every handler that reads a record runs the usage script synchronously (services/quotas.h);
// failures of the service answer as api/quotas/quota_errors.h says.
#pragma once

#include "api/deps.h"
#include "http/context.h"

namespace qv::api {

// MakeGetOwnQuota: no user id in the context 401 UNAUTHORIZED "Authentication required"; one
// that is not an integer 500 INTERNAL_ERROR "Invalid user context"; else GetUserQuotaRecord
// and 200 with the record itself.
http::HandlerFunc MakeGetOwnQuota(const Deps& deps);

// MakeListUserQuotas: 200 {"quotas": [record...]} (an empty array without users); a failure
// 500 INTERNAL_ERROR "Failed to query quota records". Runs no script.
http::HandlerFunc MakeListUserQuotas(const Deps& deps);

// MakeUpdateUserQuota, in order: `id` not a decimal integer 400 "Invalid user ID"; a body
// that fails binding (quota_bytes an integer; quota, source, billing_provider,
// billing_external_id texts) 400 with the binding's text; a positive quota_bytes is the size,
// else a non-blank quota is read by ParseHumanSize (its error 400 as is); no positive size
// 400 "quota_bytes or quota is required"; SetQuotaForUserID; 200 {"message": "Quota updated
// successfully", "quota": record}.
http::HandlerFunc MakeUpdateUserQuota(const Deps& deps);

// MakeRefreshUserQuota: `id` not a decimal integer 400 "Invalid user ID";
// RefreshUserQuotaRecord; 200 {"quota": record}.
http::HandlerFunc MakeRefreshUserQuota(const Deps& deps);

// MakeListBillingWebhookEvents: `limit` a decimal integer from 1 to 200, else 50; 200
// {"events": [audit...]} newest first (an empty array when none); a failure 500
// INTERNAL_ERROR "Failed to load billing webhook events".
http::HandlerFunc MakeListBillingWebhookEvents(const Deps& deps);

}  // namespace qv::api
