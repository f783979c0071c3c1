// The administrative audit trail in admin_audit_log.
#include "db/audit.h"

#include <nlohmann/json.hpp>
#include <string>

#include "logging/logger.h"

namespace qv::db {
namespace {

// ReadEntry fills an entry from one row; nullopt when a column is NULL or an id is not an
// integer.
std::optional<AuditEntry> ReadEntry(const Row& row) {
  // The column numbers here follow the SELECT list in QueryAuditLog, from id at 0 to created_at at
  // 9, so a change there must be matched here.
  if (row.size() < 10) return std::nullopt;
  for (int i = 0; i < 10; ++i) {
    if (row.IsNull(i)) return std::nullopt;
  }
  // IfInt converts nothing: an id stored as the text 12 gives a null pointer and the row is
  // rejected, where Value::AsInt would return 12.
  const int64_t* id = row.Get(0).IfInt();
  const int64_t* user_id = row.Get(1).IfInt();
  if (id == nullptr || user_id == nullptr) return std::nullopt;
  AuditEntry e;
  e.ID = *id;
  e.UserID = *user_id;
  e.Username = row.Text(2);
  e.Action = row.Text(3);
  e.TargetType = row.Text(4);
  e.TargetID = row.Text(5);
  e.Detail = row.Text(6);
  e.IPAddress = row.Text(7);
  e.UserAgent = row.Text(8);
  e.CreatedAt = row.Text(9);
  return e;
}

}  // namespace

nlohmann::ordered_json AuditEntry::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = ID;
  j["user_id"] = UserID;
  j["username"] = Username;
  j["action"] = Action;
  j["target_type"] = TargetType;
  j["target_id"] = TargetID;
  j["detail"] = Detail;
  j["ip_address"] = IPAddress;
  j["user_agent"] = UserAgent;
  j["created_at"] = CreatedAt;
  return j;
}

void RecordAudit(Database* db, const AuditEvent& e) {
  if (db == nullptr) return;
  // The insert does not name id or created_at, so SQLite fills them from the table's definition; a
  // created_at left NULL would make ReadEntry skip the row.
  auto res = db->Exec(
      "INSERT INTO admin_audit_log (user_id, username, action, target_type, target_id, detail, "
      "ip_address, user_agent) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {e.user_id, e.username, e.action, e.target_type, e.target_id, e.detail, e.ip_address,
       e.user_agent});
  // A closed handle (shut-down under way) counts as not open, which is silent by contract.
  if (!res && !res.error().IsClosed()) {
    logging::Default().Error(
        "failed to record audit entry",
        {{"action", e.action}, {"target_id", e.target_id}, {"error", res.error().message}});
  }
}

std::expected<AuditPage, Error> QueryAuditLog(Database* db, int64_t limit, int64_t offset,
                                              std::string_view action_filter,
                                              std::string_view username_filter) {
  if (db == nullptr) return std::unexpected(Error{std::string(kClosedMessage), 0});
  // An out-of-range limit falls back to the default and is not clamped: 200 stays 200, while 201,
  // 0 and -1 become 50.
  if (limit < 1 || limit > kAuditMaxLimit) limit = kAuditDefaultLimit;

  // Only fixed text enters the statement; the filter values are bound.
  std::string where = "FROM admin_audit_log WHERE 1=1";
  // Binding goes by position, so each value is appended in step with its placeholder. With both
  // filters set, the page query binds action, username, limit, offset.
  Params params;
  if (!action_filter.empty()) {
    where += " AND action = ?";
    params.emplace_back(action_filter);
  }
  if (!username_filter.empty()) {
    where += " AND username = ?";
    params.emplace_back(username_filter);
  }

  // The count takes the filter values alone; limit and offset go into a copy, because a statement
  // given more parameters than it has placeholders fails.
  auto total = db->QueryRow("SELECT COUNT(*) " + where, params);
  if (!total) return std::unexpected(total.error());

  Params page_params = params;
  page_params.emplace_back(limit);
  page_params.emplace_back(offset);
  auto rows = db->Query(
      "SELECT id, user_id, username, action, target_type, target_id, detail, ip_address, "
      "user_agent, created_at " +
          where + " ORDER BY created_at DESC LIMIT ? OFFSET ?",
      page_params);
  if (!rows) return std::unexpected(rows.error());

  AuditPage page;
  page.total = *total ? (*total)->Int(0) : 0;
  for (const Row& row : *rows) {
    auto entry = ReadEntry(row);
    // A skipped row still counts in total and has used up a place under LIMIT, so a page can hold
    // fewer entries than its limit.
    if (!entry) continue;
    if (!page.entries) page.entries.emplace();
    page.entries->push_back(std::move(*entry));
  }
  return page;
}

}  // namespace qv::db
