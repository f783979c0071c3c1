// The billing_webhook_events table's one store: one audit row per (provider, event id) of the
// billing systems' webhook calls, overwritten with the newest outcome when an event comes again.
//
//   db::BillingWebhookStore events(*db);
//   auto ok = events.Record({.provider = "whmcs", .event_id = id, .status = "applied", ...});
//   auto latest = events.List(50);
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "db/database.h"

namespace qv::db {

// BillingWebhookAudit is one row as the API shows it.
struct BillingWebhookAudit {
  int64_t ID = 0;
  std::string Provider;
  std::string EventID;
  std::string EventType;
  std::string Username;
  int64_t QuotaBytes = 0;
  std::string Status;  // "ignored", "error", "suspended", "recorded" or "applied"
  std::string Error;
  std::string Payload;      // the raw request body
  std::string ProcessedAt;  // RFC 3339 in UTC, as date columns read back

  bool operator==(const BillingWebhookAudit&) const = default;

  // ToJSON writes "id", "provider", "event_id", "event_type", "username", "quota_bytes",
  // "status", "error" (left out when empty), "payload" (left out when empty), "processed_at".
  nlohmann::ordered_json ToJSON() const;
};

// kBillingAuditDefaultLimit is the page size for a limit of 0 or less.
inline constexpr int64_t kBillingAuditDefaultLimit = 50;

class BillingWebhookStore {
 public:
  explicit BillingWebhookStore(Database& db) : db_(db) {}

  // Record inserts the row of (Provider, EventID), or replaces its type, user name, quota,
  // status, error and payload; processed_at becomes the current time either way. ID and
  // ProcessedAt of `row` are not read.
  [[nodiscard]] std::expected<void, Error> Record(const BillingWebhookAudit& row) const;

  // List returns up to `limit` rows (0 or less: kBillingAuditDefaultLimit), newest
  // processed_at first, ties by descending id.
  [[nodiscard]] std::expected<std::vector<BillingWebhookAudit>, Error> List(int64_t limit) const;

 private:
  Database& db_;
};

}  // namespace qv::db
