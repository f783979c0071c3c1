// The billing webhook audit store and its row mapping.
#include "db/billing_webhook_events.h"

#include <nlohmann/json.hpp>

namespace qv::db {

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
nlohmann::ordered_json BillingWebhookAudit::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = ID;
  j["provider"] = Provider;
  j["event_id"] = EventID;
  j["event_type"] = EventType;
  j["username"] = Username;
  j["quota_bytes"] = QuotaBytes;
  j["status"] = Status;
  if (!Error.empty()) j["error"] = Error;
  if (!Payload.empty()) j["payload"] = Payload;
  j["processed_at"] = ProcessedAt;
  return j;
}

std::expected<void, Error> BillingWebhookStore::Record(const BillingWebhookAudit& row) const {
  // ON CONFLICT needs a unique index on (provider, event_id); without one SQLite refuses the
  // statement. `excluded` names the values this insert tried to write. An existing row is updated
  // in place and keeps its id, so a repeated event moves up in List without adding a row.
  auto res = db_.Exec(
      "INSERT INTO billing_webhook_events (provider, event_id, event_type, username, "
      "quota_bytes, status, error, payload, processed_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP) "
      "ON CONFLICT(provider, event_id) DO UPDATE SET event_type = excluded.event_type, "
      "username = excluded.username, quota_bytes = excluded.quota_bytes, "
      "status = excluded.status, error = excluded.error, payload = excluded.payload, "
      "processed_at = CURRENT_TIMESTAMP",
      {row.Provider, row.EventID, row.EventType, row.Username, row.QuotaBytes, row.Status,
       row.Error, row.Payload});
  if (!res) return std::unexpected(res.error());
  return {};
}

std::expected<std::vector<BillingWebhookAudit>, Error> BillingWebhookStore::List(
    int64_t limit) const {
  // SQLite reads a negative LIMIT as no limit, so -1 must not reach the query. There is no upper
  // bound: 1000 stays 1000.
  if (limit <= 0) limit = kBillingAuditDefaultLimit;
  // CURRENT_TIMESTAMP has whole seconds, so several events can share one processed_at; the id then
  // decides, and 8 comes before 7.
  auto rows = db_.Query(
      "SELECT id, provider, event_id, event_type, username, quota_bytes, status, error, "
      "payload, processed_at FROM billing_webhook_events "
      "ORDER BY processed_at DESC, id DESC LIMIT ?",
      {limit});
  if (!rows) return std::unexpected(rows.error());
  std::vector<BillingWebhookAudit> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) {
    BillingWebhookAudit a;
    a.ID = r.Int(0);
    a.Provider = r.Text(1);
    a.EventID = r.Text(2);
    a.EventType = r.Text(3);
    a.Username = r.Text(4);
    a.QuotaBytes = r.Int(5);
    a.Status = r.Text(6);
    a.Error = r.Text(7);
    a.Payload = r.Text(8);
    a.ProcessedAt = r.Text(9);
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace qv::db
