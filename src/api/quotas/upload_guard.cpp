// The upload quota gate.
#include "api/quotas/upload_guard.h"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "api/middleware/auth_middleware.h"
#include "logging/logger.h"
#include "services/quotas.h"

namespace qv::api {
namespace {

void Guard(http::Context& c, db::Database* db) {
  const uint64_t declared = c.ContentLength().value_or(0);
  if (declared == 0) return c.Next();
  auto uid = c.GetInt64(kUserIDKey);
  if (!uid) {
    return c.AbortWithStatusJSON(401, nlohmann::ordered_json{{"error", "Unauthorized"}});
  }
  // A length past the int64 range can fit no quota; it is checked as the largest one, which
  // any usage at all makes overflow.
  const bool past_range = declared > uint64_t{INT64_MAX};
  const int64_t incoming = past_range ? INT64_MAX : static_cast<int64_t>(declared);
  auto room = services::QuotaService(db).HasQuotaHeadroom(*uid, incoming);
  if (!room) {
    logging::Default().Error("quota upload guard check failed",
                             {{"user_id", *uid}, {"error", room.error().message}});
    return c.Next();
  }
  if (!room->allowed || past_range) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["error"] = "Upload exceeds the configured filesystem quota";
    body["quota_bytes"] = room->record.QuotaBytes;
    body["used_bytes"] = room->record.UsedBytes;
    body["available_bytes"] = room->record.AvailableBytes;
    return c.AbortWithStatusJSON(507, body);
  }
  c.Next();
}

}  // namespace

http::HandlerFunc QuotaUploadGuard(const Deps& deps) {
  return [db = deps.db](http::Context& c) { Guard(c, db); };
}

}  // namespace qv::api
