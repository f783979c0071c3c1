// The audit-log handler.
#include "api/audit/audit_handlers.h"

#include <nlohmann/json.hpp>
#include <string>

#include "api/errors.h"
#include "base/text.h"
#include "db/audit.h"

namespace qv::api {
namespace {

// PagingQuery reads a paging parameter: `absent` when the parameter is missing, else its
// decimal value, 0 for any text that is not a whole integer.
int64_t PagingQuery(http::Context& c, std::string_view key, int64_t absent) {
  auto v = c.Query(key);
  if (!v) return absent;
  return base::ParseInt(*v).value_or(0);
}

void GetAuditLog(http::Context& c, db::Database* db) {
  const int64_t limit = PagingQuery(c, "limit", db::kAuditDefaultLimit);
  const int64_t offset = PagingQuery(c, "offset", 0);
  const std::string action = c.Query("action").value_or("");
  const std::string username = c.Query("username").value_or("");

  auto page = db::QueryAuditLog(db, limit, offset, action, username);
  if (!page) return InternalError(c, "Failed to query audit log");

  nlohmann::ordered_json entries = nullptr;
  if (page->entries) {
    entries = nlohmann::ordered_json::array();
    for (const db::AuditEntry& e : *page->entries) entries.push_back(e.ToJSON());
  }
  c.JSON(200, nlohmann::ordered_json{{"entries", std::move(entries)},
                                     {"total", page->total},
                                     {"limit", limit},
                                     {"offset", offset}});
}

}  // namespace

http::HandlerFunc MakeGetAuditLog(const Deps& deps) {
  return [db = deps.db](http::Context& c) { GetAuditLog(c, db); };
}

}  // namespace qv::api
