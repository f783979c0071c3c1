// The action-gate approval handlers over pending_actions.
#include "api/actions/action_handlers.h"

#include <algorithm>
#include <array>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api/actor.h"
#include "api/audit_event.h"
#include "api/errors.h"
#include "base/clock.h"
#include "base/rfc3339.h"
#include "db/audit.h"
#include "db/database.h"
#include "logging/logger.h"

namespace qv::api {
namespace {

using nlohmann::ordered_json;

constexpr std::array<std::string_view, 6> kStatusFilters = {"pending",  "approved", "rejected",
                                                            "executed", "failed",   "all"};

constexpr std::string_view kListAll =
    "SELECT id, classification, source, action, reason, status, created_at, resolved_at, "
    "resolved_by FROM pending_actions ORDER BY created_at DESC LIMIT 100";
constexpr std::string_view kListByStatus =
    "SELECT id, classification, source, action, reason, status, created_at, resolved_at, "
    "resolved_by FROM pending_actions WHERE status = ? ORDER BY created_at DESC LIMIT 100";
constexpr std::string_view kReadOne =
    "SELECT id, classification, source, action, reason, status, created_at, resolved_at, "
    "resolved_by, execution_log FROM pending_actions WHERE id = ?";
constexpr std::string_view kReadStatus = "SELECT status FROM pending_actions WHERE id = ?";
constexpr std::string_view kApprove =
    "UPDATE pending_actions SET status = 'approved', resolved_at = ?, resolved_by = ? "
    "WHERE id = ? AND status = 'pending'";
constexpr std::string_view kReject =
    "UPDATE pending_actions SET status = 'rejected', resolved_at = ?, resolved_by = ? "
    "WHERE id = ? AND status = 'pending'";

// The columns a row must hold as text (or number, for the id) to be read; the optional ones
// after them are left out of the record when NULL.
constexpr std::array<std::string_view, 7> kRequired = {
    "id", "classification", "source", "action", "reason", "status", "created_at"};
constexpr std::array<std::string_view, 3> kOptional = {"resolved_at", "resolved_by",
                                                       "execution_log"};

// PendingActionJSON reads one row as the record; an error text when a required column is NULL
// (the row cannot be read).
std::expected<ordered_json, std::string> PendingActionJSON(const db::Row& row) {
  ordered_json out = ordered_json::object();
  for (size_t i = 0; i < kRequired.size(); ++i) {
    const std::string_view name = kRequired[i];
    if (row.IsNull(name)) {
      return std::unexpected("sql: Scan error on column index " + std::to_string(i) + ", name \"" +
                             std::string(name) + "\": converting NULL to " +
                             (i == 0 ? "int64" : "string") + " is unsupported");
    }
    if (i == 0) {
      out["id"] = row.Int(name);
    } else {
      out[std::string(name)] = row.Text(name);
    }
  }
  for (std::string_view name : kOptional) {
    if (row.Has(name) && !row.IsNull(name)) out[std::string(name)] = row.Text(name);
  }
  return out;
}

// ReadStatus reads the row's status: nullopt for no row.
std::expected<std::optional<std::string>, db::Error> ReadStatus(db::Database& db,
                                                                const std::string& id) {
  auto row = db.QueryRow(kReadStatus, {id});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>{(*row)->Text(0)};
}

void ListPendingActions(http::Context& c, db::Database& db) {
  const std::string filter = c.Query("status").value_or("pending");
  if (std::find(kStatusFilters.begin(), kStatusFilters.end(), filter) == kStatusFilters.end()) {
    return BadRequest(
        c, "Invalid status filter. Use: pending, approved, rejected, executed, failed, all");
  }
  auto rows = filter == "all" ? db.Query(kListAll) : db.Query(kListByStatus, {filter});
  if (!rows) return InternalError(c, "Failed to query actions");
  ordered_json actions = ordered_json::array();
  for (const db::Row& row : *rows) {
    auto item = PendingActionJSON(row);
    if (!item) {
      logging::Default().Info("[action-gates] Row scan error", {{"error", item.error()}});
      continue;
    }
    actions.push_back(std::move(*item));
  }
  const size_t count = actions.size();
  c.JSON(200, ordered_json{{"actions", std::move(actions)}, {"filter", filter}, {"count", count}});
}

void GetPendingAction(http::Context& c, db::Database& db) {
  const std::string id = c.Param("id");
  auto row = db.QueryRow(kReadOne, {id});
  std::expected<ordered_json, std::string> item = std::unexpected(std::string());
  if (!row) {
    item = std::unexpected(row.error().message);
  } else if (!*row) {
    return NotFoundError(c, "Action not found");
  } else {
    item = PendingActionJSON(**row);
  }
  if (!item) {
    logging::Default().Error("[action-gates] Failed to query action",
                             {{"error", item.error()}, {"id", id}});
    return InternalError(c, "Failed to query action");
  }
  c.JSON(200, *item);
}

// Decided logs and audits a decision that changed the row.
void RecordDecision(http::Context& c, db::Database& db, std::string_view log_line,
                    std::string_view audit_action, const std::string& id, const std::string& by) {
  logging::Default().Info(log_line, {{"action_id", id}, {"resolved_by", by}});
  db::AuditEvent event = AuditEventFrom(&db, c, audit_action, "pending_action", id);
  event.user_id = resolveActorID(c);
  event.username = by;
  db::RecordAudit(&db, event);
}

void ApproveAction(http::Context& c, db::Database& db, const base::Clock& clock) {
  const std::string id = c.Param("id");
  const std::string by = resolveActorEmail(c, &db);
  auto status = ReadStatus(db, id);
  if (!status) return InternalError(c, "Failed to query action");
  if (!*status) return NotFoundError(c, "Action not found");
  if (**status != "pending") return ConflictError(c, "Action already resolved: " + **status);
  auto res = db.Exec(kApprove, {base::FormatRFC3339Local(clock.Now()), by, id});
  if (!res) return InternalError(c, "Failed to approve action");
  if (res->changes == 0) {
    // A concurrent decision came between the read and the update: the answer follows the row.
    auto now = ReadStatus(db, id);
    if (!now) return InternalError(c, "Failed to query action");
    if (!*now) return NotFoundError(c, "Action not found");
    if (**now != "approved") return ConflictError(c, "Action already resolved: " + **now);
  }
  RecordDecision(c, db, "action gate approved", "action_approve", id, by);
  c.JSON(200,
         ordered_json{{"status", "approved"},
                      {"message", "Action approved. The originating subsystem will execute it."}});
}

void RejectAction(http::Context& c, db::Database& db, const base::Clock& clock) {
  const std::string id = c.Param("id");
  const std::string by = resolveActorEmail(c, &db);
  auto res = db.Exec(kReject, {base::FormatRFC3339Local(clock.Now()), by, id});
  if (!res) return InternalError(c, "Failed to reject action");
  if (res->changes == 0) return NotFoundError(c, "Action not found or already resolved");
  RecordDecision(c, db, "action gate rejected", "action_reject", id, by);
  c.JSON(200, ordered_json{{"status", "rejected"}});
}

// WithDB runs `fn` over the Deps' database; without one every call fails as a closed handle
// would.
template <typename Fn>
http::HandlerFunc WithDB(const Deps& deps, std::string_view failure, Fn fn) {
  return [db = deps.db, failure, fn](http::Context& c) {
    if (db == nullptr) return InternalError(c, failure);
    fn(c, *db);
  };
}

}  // namespace

http::HandlerFunc MakeListPendingActions(const Deps& deps) {
  return WithDB(deps, "Failed to query actions", ListPendingActions);
}

http::HandlerFunc MakeGetPendingAction(const Deps& deps) {
  return WithDB(deps, "Failed to query action", GetPendingAction);
}

http::HandlerFunc MakeApproveAction(const Deps& deps) {
  return WithDB(deps, "Failed to query action", [](http::Context& c, db::Database& db) {
    ApproveAction(c, db, base::SystemClock::Instance());
  });
}

http::HandlerFunc MakeRejectAction(const Deps& deps) {
  return WithDB(deps, "Failed to reject action", [](http::Context& c, db::Database& db) {
    RejectAction(c, db, base::SystemClock::Instance());
  });
}

}  // namespace qv::api
