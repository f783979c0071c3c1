// The disk quota endpoints and the billing event list.
#include "api/quotas/quota_handlers.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/bind.h"
#include "api/errors.h"
#include "api/middleware/auth_middleware.h"
#include "api/quotas/quota_errors.h"
#include "base/text.h"
#include "db/billing_webhook_events.h"
#include "db/database.h"
#include "http/json_bind.h"
#include "logging/logger.h"
#include "services/quota_sizes.h"
#include "services/quotas.h"

namespace qv::api {
namespace {

// QuotaRequest is the body of a quota change; every member is optional.
struct QuotaRequest {
  // Reads, sets and refreshes disk quotas and lists recorded billing events. Each handler
  // validates its input first, then calls the quota service or the event store, and writes either
  // the record or an error. Failures on a single user's record go through RespondQuotaError, while
  // the two lists answer with a fixed text. The factories at the end bind the database pointer
  // into each handler, so the database must outlive the registered routes.
  static constexpr http::FieldSpec kFields[] = {{"quota_bytes", http::JSONType::kInteger},
                                                {"quota", http::JSONType::kString},
                                                {"source", http::JSONType::kString},
                                                {"billing_provider", http::JSONType::kString},
                                                {"billing_external_id", http::JSONType::kString}};
  static QuotaRequest FromJSON(const nlohmann::ordered_json& body) {
    QuotaRequest r;
    // Absent and non-string members both read as empty text, so later code cannot tell a missing
    // member from an empty one.
    auto text = [&](const char* key) {
      auto it = body.find(key);
      return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto bytes = body.find("quota_bytes");
    // kInteger admits integers of the int64 range and of the uint64 range above it; the
    // latter are no size at all.
    if (bytes != body.end() && bytes->is_number_integer() &&
        !(bytes->is_number_unsigned() && bytes->get<uint64_t>() > uint64_t{INT64_MAX})) {
      // A value such as 9223372036854775808 skips this and leaves 0, which UpdateUserQuota treats
      // like an absent size.
      r.quota_bytes = bytes->get<int64_t>();
    }
    r.quota = text("quota");
    r.source = text("source");
    r.billing_provider = text("billing_provider");
    r.billing_external_id = text("billing_external_id");
    return r;
  }
  int64_t quota_bytes = 0;
  std::string quota;
  std::string source;
  std::string billing_provider;
  std::string billing_external_id;
};

// Yields nullopt when the path segment does not parse; both callers answer 400 then, before they
// read a body or call the service.
std::optional<int64_t> PathUserID(http::Context& c) { return base::ParseInt(c.Param("id")); }

void GetOwnQuota(http::Context& c, db::Database* db) {
  // Testing for presence first separates a request without a user (401) from one whose stored id
  // is not an integer (500).
  if (c.Get(kUserIDKey) == nullptr) {
    return RespondError(c, ErrorKind::kUnauthorized, "Authentication required");
  }
  auto uid = c.GetInt64(kUserIDKey);
  if (!uid) return InternalError(c, "Invalid user context");
  auto record = services::QuotaService(db).GetUserQuotaRecord(*uid);
  if (!record) return RespondQuotaError(c, record.error());
  c.JSON(200, record->ToJSON());
}

void ListUserQuotas(http::Context& c, db::Database* db) {
  auto list = services::QuotaService(db).ListUserQuotaRecords();
  // The service's own error text is dropped here, so the client sees only this general message.
  if (!list) return InternalError(c, "Failed to query quota records");
  nlohmann::ordered_json quotas = nlohmann::ordered_json::array();
  for (const models::UserQuotaRecord& r : *list) quotas.push_back(r.ToJSON());
  c.JSON(200, nlohmann::ordered_json{{"quotas", std::move(quotas)}});
}

void UpdateUserQuota(http::Context& c, db::Database* db) {
  auto id = PathUserID(c);
  if (!id) return BadRequest(c, "Invalid user ID");
  auto req = BindOrReply<QuotaRequest>(c);
  // BindOrReply has already written the error answer, so writing another here would answer twice.
  if (!req) return;
  int64_t size = req->quota_bytes;
  // A positive quota_bytes wins and the text is not even parsed, so a malformed `quota` beside it
  // goes unreported. With quota_bytes -5 and quota "10GB", the text decides.
  if (size <= 0 && !base::TrimSpace(req->quota).empty()) {
    auto parsed = services::ParseHumanSize(req->quota);
    if (!parsed) return BadRequest(c, parsed.error());
    size = *parsed;
  }
  // Catches what is left: neither member given, a blank text with no positive number, or a text
  // that parsed to zero or less.
  if (size <= 0) return BadRequest(c, "quota_bytes or quota is required");
  // Source and billing fields are passed on as received, empty when the body left them out; no
  // check is made here.
  auto record = services::QuotaService(db).SetQuotaForUserID(
      *id, size, req->source, req->billing_provider, req->billing_external_id);
  if (!record) return RespondQuotaError(c, record.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["message"] = "Quota updated successfully";
  out["quota"] = record->ToJSON();
  c.JSON(200, out);
}

void RefreshUserQuota(http::Context& c, db::Database* db) {
  auto id = PathUserID(c);
  if (!id) return BadRequest(c, "Invalid user ID");
  auto record = services::QuotaService(db).RefreshUserQuotaRecord(*id);
  if (!record) return RespondQuotaError(c, record.error());
  c.JSON(200, nlohmann::ordered_json{{"quota", record->ToJSON()}});
}

// EventListLimit reads `limit`: a decimal integer from 1 to 200, else the default.
int64_t EventListLimit(http::Context& c) {
  auto text = c.Query("limit");
  if (!text) return db::kBillingAuditDefaultLimit;
  auto n = base::ParseInt(*text);
  // Out-of-range values are replaced, not clamped: limit=500 gives the default, not 200.
  if (!n || *n < 1 || *n > 200) return db::kBillingAuditDefaultLimit;
  return *n;
}

void ListBillingWebhookEvents(http::Context& c, db::Database* db) {
  const int64_t limit = EventListLimit(c);
  // A null database is turned into an ordinary store error, so it shares the logging and the 500
  // below. The expected type is spelled out because both branches of the conditional need a common
  // type.
  auto events = db != nullptr ? db::BillingWebhookStore(*db).List(limit)
                              : std::expected<std::vector<db::BillingWebhookAudit>, db::Error>(
                                    std::unexpected(db::Error{std::string(db::kClosedMessage)}));
  if (!events) {
    // The detailed cause goes to the log only; the client gets the fixed text.
    logging::Default().Error("listing billing webhook events", {{"error", events.error().message}});
    return InternalError(c, "Failed to load billing webhook events");
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const db::BillingWebhookAudit& e : *events) out.push_back(e.ToJSON());
  c.JSON(200, nlohmann::ordered_json{{"events", std::move(out)}});
}

}  // namespace

http::HandlerFunc MakeGetOwnQuota(const Deps& deps) {
  return [db = deps.db](http::Context& c) { GetOwnQuota(c, db); };
}

http::HandlerFunc MakeListUserQuotas(const Deps& deps) {
  return [db = deps.db](http::Context& c) { ListUserQuotas(c, db); };
}

http::HandlerFunc MakeUpdateUserQuota(const Deps& deps) {
  return [db = deps.db](http::Context& c) { UpdateUserQuota(c, db); };
}

http::HandlerFunc MakeRefreshUserQuota(const Deps& deps) {
  return [db = deps.db](http::Context& c) { RefreshUserQuota(c, db); };
}

http::HandlerFunc MakeListBillingWebhookEvents(const Deps& deps) {
  return [db = deps.db](http::Context& c) { ListBillingWebhookEvents(c, db); };
}

}  // namespace qv::api
