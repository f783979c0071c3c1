// The administrative audit trail: one row in admin_audit_log per administrative or
// security-relevant action, written by the handlers that perform them and read back filtered
// and paged for the audit-log endpoint.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"

namespace qv::db {

// AuditEntry is one audit row as the API shows it.
struct AuditEntry {
  int64_t ID = 0;
  int64_t UserID = 0;
  std::string Username;
  std::string Action;
  std::string TargetType;
  std::string TargetID;
  std::string Detail;
  std::string IPAddress;
  std::string UserAgent;
  std::string CreatedAt;  // RFC 3339, as date columns read back

  bool operator==(const AuditEntry&) const = default;

  // ToJSON writes the keys "id", "user_id", "username", "action", "target_type", "target_id",
  // "detail", "ip_address", "user_agent", "created_at" in that order.
  nlohmann::ordered_json ToJSON() const;
};

// AuditPage is one page of QueryAuditLog: `entries` is nullopt when no row was read (written as
// null in JSON); `total` counts every matching row, not only the page.
struct AuditPage {
  std::optional<std::vector<AuditEntry>> entries;
  int64_t total = 0;
};

// AuditEvent is what one action adds to the trail. Handlers fill it from their request with
// api::AuditEventFrom (api/audit_event.h), which supplies the caller and the client.
struct AuditEvent {
  int64_t user_id = 0;
  std::string username;
  std::string action;       // "service_restart", "user_role_change", ...
  std::string target_type;  // "service", "user", ...
  std::string target_id;
  std::string detail;
  std::string ip_address;
  std::string user_agent;
};

// RecordAudit writes one entry on `db` at once. Does nothing when there is no open handle. A
// failing insert is logged ("failed to record audit entry") and not reported: writing the
// trail never makes the action itself fail.
void RecordAudit(Database* db, const AuditEvent& event);

// kAuditDefaultLimit is the page size used for a limit outside 1..kAuditMaxLimit.
inline constexpr int kAuditDefaultLimit = 50;
inline constexpr int kAuditMaxLimit = 200;

// QueryAuditLog reads one page of entries, newest first, from `db` (null: as closed). An empty
// filter matches everything; a non-empty one matches exactly (case included). Rows that cannot be
// read are skipped. A failing query returns its error (and no page).
[[nodiscard]] std::expected<AuditPage, Error> QueryAuditLog(Database* db, int64_t limit,
                                                            int64_t offset,
                                                            std::string_view action_filter,
                                                            std::string_view username_filter);

}  // namespace qv::db
