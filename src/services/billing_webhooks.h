// Billing webhooks: calls of the hosting billing systems (WHMCS, Blesta) when a customer's
// service is created, changed, suspended or cancelled. A call is authenticated with a shared
// secret, its event read out of whatever JSON the system sends by a list of known member paths,
// a local user matched by name or e-mail, and then the user's quota record is marked
// suspended, recorded without a change, or given a new quota (services/quotas.h). Every
// processed event is audited in billing_webhook_events, one row per (provider, event id), and
// a successful one raises an information notification.
//
//   services::BillingWebhooks hooks(deps.db, deps.notifier);
//   auto result = hooks.ProcessBillingWebhook("whmcs", header_of_request, body);
//
// Secrets and the plan map are read from the settings on every call. The object holds no state
// besides its parts; two calls for the same user or event may interleave (the last write
// wins). A call is synchronous: it runs the usage script twice, or the quota script once and
// the usage script twice, before it returns.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/billing_webhook_events.h"
#include "models/user_quota.h"
#include "services/quotas.h"

namespace qv::db {
class Database;
}  // namespace qv::db

namespace qv::services {

class NotificationEngine;

// HeaderLookup gives the first value of a request header (name without regard to case), ""
// when absent.
using HeaderLookup = std::function<std::string(std::string_view name)>;

// BillingWebhookResult is the answer of one processed call.
struct BillingWebhookResult {
  std::string Provider;
  std::string EventID;
  std::string EventType;  // lower case, "unknown" when none
  std::string Username;   // the local user's name, or the payload's when none matched
  int64_t QuotaBytes = 0;
  bool Applied = false;
  std::string Status;  // "ignored", "suspended", "recorded" or "applied"
  std::string Message;
  std::optional<models::UserQuotaRecord> Quota;

  // ToJSON writes "provider", "event_id", "event_type", "username", "quota_bytes", "applied",
  // "status", "message" and, when present, "quota", in that order.
  nlohmann::ordered_json ToJSON() const;
};

// BillingEvent is what a call's body says, read by ExtractBillingEvent.
struct BillingEvent {
  std::string provider;
  std::string event_id;
  std::string event_type;
  std::string username;
  std::string email;
  std::string plan;
  std::string external_id;
  int64_t quota_bytes = 0;
};

// BillingSecret is the provider's own secret trimmed, else the shared one trimmed ("" when
// neither is set).
std::string BillingSecret(std::string_view provider);

// VerifyBillingWebhookRequest accepts, in order: "Authorization: Bearer SECRET" (the scheme
// in any case); a token header (X-Quorvelane-Token, X-Webhook-Token, X-WHMCS-Token,
// X-BLESTA-Token, each for either provider) equal to the secret; a signature header (the same
// four names with "-Signature") holding the HMAC-SHA256 of the body. Comparisons take the same
// time whatever the bytes. Errors (kFailed): "PROVIDER webhook secret is not configured";
// (kInvalid) "missing or invalid PROVIDER webhook signature".
[[nodiscard]] std::expected<void, QuotaError> VerifyBillingWebhookRequest(
    std::string_view provider, const HeaderLookup& headers, std::string_view body);

// VerifyWebhookHMAC tells whether `signature` (trimmed; a leading "sha256=" and then
// "SHA256=" removed) is the HMAC-SHA256 of `body` under `secret`, written as hexadecimal (any
// case; a text that reads as hexadecimal is judged as such, even of the wrong length), else
// as padded or unpadded standard base64.
bool VerifyWebhookHMAC(std::string_view signature, std::string_view body, std::string_view secret);

// ExtractBillingEvent reads `body` as a JSON object (kInvalid otherwise) and takes the first
// non-empty value of each member path list; the event type is lower-cased ("unknown" when
// none); without an event id, the first 16 bytes of the body's SHA-256 in hexadecimal; the
// quota from the size paths, else from the plan map (`plan_map`, BILLING_QUOTA_PLAN_MAP's
// form).
[[nodiscard]] std::expected<BillingEvent, QuotaError> ExtractBillingEvent(
    std::string_view provider, std::string_view body, std::string_view plan_map);

// QuotaBytesFromPlan looks `plan` up in `plan_map` (a JSON object of texts, names compared
// trimmed and without regard to ASCII case) and reads the first matching value that parses
// with ParseHumanSize; 0 when the plan is empty, the map is blank, not such an object, or has
// no match.
int64_t QuotaBytesFromPlan(std::string_view plan, std::string_view plan_map);

class BillingWebhooks {
 public:
  // `db` may be null (every call then fails as closed); `notifier` may be null (nothing is
  // raised). `quota_options` are handed to the quota service.
  BillingWebhooks(db::Database* db, NotificationEngine* notifier, QuotaOptions quota_options = {});

  // ProcessBillingWebhook verifies, extracts, matches the user (name, then e-mail) and acts
  // on the event type: one containing "suspend", "cancel" or "terminate" (but not as part of
  // "unsuspend") marks the record suspended; otherwise a size below 1 records the event and
  // makes the record active; otherwise the size becomes the user's quota. No matching user
  // gives status "ignored" without error. Verification and body errors record nothing; every
  // other outcome writes the audit row of (provider, event id).
  [[nodiscard]] std::expected<BillingWebhookResult, QuotaError> ProcessBillingWebhook(
      std::string_view provider, const HeaderLookup& headers, std::string_view body) const;

  // ListBillingWebhookAudits is db::BillingWebhookStore::List.
  [[nodiscard]] std::expected<std::vector<db::BillingWebhookAudit>, QuotaError>
  ListBillingWebhookAudits(int64_t limit) const;

 private:
  std::expected<models::UserQuotaRecord, QuotaError> UpdateBillingQuotaStatus(
      int64_t user_id, const std::string& username, const BillingEvent& event,
      const std::string& status) const;
  std::expected<void, QuotaError> Audit(const BillingEvent& event, const std::string& username,
                                        const std::string& status, const std::string& error,
                                        std::string_view payload) const;

  db::Database* db_;
  NotificationEngine* notifier_;
  QuotaService quotas_;
};

}  // namespace qv::services
