// The action-gate queue store on pending_actions.
#include "db/action_gate.h"

#include <array>
#include <nlohmann/json.hpp>
#include <string>

#include "base/rfc3339.h"
#include "db/database.h"
#include "logging/logger.h"

namespace qv::db {
namespace {

// Stands in for the database's own error when the handle is null, so callers treat a null handle
// and a failed statement in one branch.
Error NoHandle() { return Error{std::string(kClosedMessage), 0}; }

// ReadAction reads these columns by position, from id at 0 to resolved_by at 8, so both list
// queries must keep this order. They leave out execution_log, which makes a listed row nine
// columns wide.
constexpr std::string_view kListAll =
    "SELECT id, classification, source, action, reason, status, created_at, resolved_at, "
    "resolved_by FROM pending_actions ORDER BY created_at DESC LIMIT 100";
constexpr std::string_view kListByStatus =
    "SELECT id, classification, source, action, reason, status, created_at, resolved_at, "
    "resolved_by FROM pending_actions WHERE status = ? ORDER BY created_at DESC LIMIT 100";
// execution_log comes last, at position 9, so that the first nine positions stay the same as in
// the list queries.
constexpr std::string_view kFindOne =
    "SELECT id, classification, source, action, reason, status, created_at, resolved_at, "
    "resolved_by, execution_log FROM pending_actions WHERE id = ?";
constexpr std::string_view kStatusOf = "SELECT status FROM pending_actions WHERE id = ?";
// DecideAction binds one argument list (time, decider, id) to either this statement or kReject, so
// the placeholders of both must stay in the same order.
constexpr std::string_view kApprove =
    "UPDATE pending_actions SET status = 'approved', resolved_at = ?, resolved_by = ? "
    "WHERE id = ? AND status = 'pending'";
constexpr std::string_view kReject =
    "UPDATE pending_actions SET status = 'rejected', resolved_at = ?, resolved_by = ? "
    "WHERE id = ? AND status = 'pending'";

// ReadAction maps a row of the SELECTs above; the columns up to created_at must not be NULL.
std::expected<PendingAction, std::string> ReadAction(const Row& row) {
  // A name's place in this array is its column index in the SELECTs. A reordered query needs the
  // same change here and in the row.Text calls below.
  static constexpr std::array<std::string_view, 7> kRequired = {
      "id", "classification", "source", "action", "reason", "status", "created_at"};
  // A NULL source, for example, stops at i = 2 with: sql: Scan error on column index 2, name
  // "source": converting NULL to string is unsupported. Only column 0 reports int64.
  for (size_t i = 0; i < kRequired.size(); ++i) {
    if (row.IsNull(static_cast<int>(i))) {
      return std::unexpected("sql: Scan error on column index " + std::to_string(i) + ", name \"" +
                             std::string(kRequired[i]) + "\": converting NULL to " +
                             (i == 0 ? "int64" : "string") + " is unsupported");
    }
  }
  // The size test must come before IsNull: a row from a list query has size 9, so optional(9)
  // returns nullopt without touching a column that is not there.
  auto optional = [&](int i) -> std::optional<std::string> {
    if (i >= row.size() || row.IsNull(i)) return std::nullopt;
    return row.Text(i);
  };
  return PendingAction{.ID = row.Int(0),
                       .Classification = row.Text(1),
                       .Source = row.Text(2),
                       .Action = row.Text(3),
                       .Reason = row.Text(4),
                       .Status = row.Text(5),
                       .CreatedAt = row.Text(6),
                       .ResolvedAt = optional(7),
                       .ResolvedBy = optional(8),
                       .ExecutionLog = optional(9)};
}

// Shared body of the two final moves. The given statement must take resolved_at, execution_log and
// id in that order. An UPDATE that matches no row still succeeds, so a row that was not approved
// leaves no log line; only a null handle or a failed statement does.
void MarkFinal(Database* db, int64_t id, std::string_view execution_log, const base::Clock& clock,
               std::string_view sql, std::string_view failure_text) {
  // Starts out as an error, so a null handle skips Exec and ends in the same logging branch as a
  // failed statement.
  std::expected<ExecResult, Error> res = std::unexpected(NoHandle());
  if (db != nullptr) {
    res = db->Exec(sql, {base::FormatRFC3339Local(clock.Now()), execution_log, id});
  }
  if (!res) {
    logging::Default().Error(failure_text, {{"action_id", id}, {"error", res.error().message}});
  }
}

}  // namespace

QueueResult QueueAction(Database* db, std::string_view classification, std::string_view source,
                        std::string_view action, std::string_view reason) {
  // The comparison is exact, so "Safe" or an empty classification is queued and gated. This return
  // comes before any use of db and therefore gives the same result with a null handle.
  if (classification == "safe") return QueueResult{0, false};
  std::expected<ExecResult, Error> res = std::unexpected(NoHandle());
  if (db != nullptr) {
    res = db->Exec(
        "INSERT INTO pending_actions (classification, source, action, reason, status) VALUES "
        "(?, ?, ?, ?, 'pending')",
        {classification, source, action, reason});
  }
  if (!res) {
    logging::Default().Info("[action-gates] Failed to queue action",
                            {{"error", res.error().message}});
    // gated stays true after a failed insert, so a caller that obeys the flag does not run the
    // action. With id 0 there is no row that could be approved later.
    return QueueResult{0, true};
  }
  logging::Default().Info("action gate queued", {{"classification", classification},
                                                 {"action_id", res->last_insert_id},
                                                 {"source", source},
                                                 {"action", action},
                                                 {"reason", reason}});
  return QueueResult{res->last_insert_id, true};
}

// Reads the status without changing it, so an approved row keeps answering true until
// MarkActionExecuted or MarkActionFailed moves it on.
bool IsActionApproved(Database* db, int64_t id) {
  if (db == nullptr) return false;
  auto row = db->QueryRow("SELECT status FROM pending_actions WHERE id = ?", {id});
  // The first test catches a failed query, the second a query that worked but found no row.
  if (!row || !*row) return false;
  const std::string* status = (*row)->Get(0).IfText();
  return status != nullptr && *status == "approved";
}

void MarkActionExecuted(Database* db, int64_t id, std::string_view execution_log,
                        const base::Clock& clock) {
  MarkFinal(db, id, execution_log, clock,
            "UPDATE pending_actions SET status = 'executed', resolved_at = ?, execution_log = ? "
            "WHERE id = ? AND status = 'approved'",
            "failed to mark action as executed");
}

void MarkActionFailed(Database* db, int64_t id, std::string_view execution_log,
                      const base::Clock& clock) {
  MarkFinal(db, id, execution_log, clock,
            "UPDATE pending_actions SET status = 'failed', resolved_at = ?, execution_log = ? "
            "WHERE id = ? AND status = 'approved'",
            "failed to mark action as failed");
}

// ordered_json keeps insertion order, so the keys come out in the order written here. An unset
// optional drops its key instead of writing null, while one holding an empty string is still
// written as "".
nlohmann::ordered_json PendingAction::ToJSON() const {
  nlohmann::ordered_json out = {{"id", ID},
                                {"classification", Classification},
                                {"source", Source},
                                {"action", Action},
                                {"reason", Reason},
                                {"status", Status},
                                {"created_at", CreatedAt}};
  if (ResolvedAt) out["resolved_at"] = *ResolvedAt;
  if (ResolvedBy) out["resolved_by"] = *ResolvedBy;
  if (ExecutionLog) out["execution_log"] = *ExecutionLog;
  return out;
}

std::expected<std::vector<PendingAction>, Error> ListActions(Database& db,
                                                             std::string_view status) {
  // "all" is a reserved word here, not a status value, and its query has no placeholder to bind.
  // An empty status is compared like any other text and does not mean every row.
  auto rows = status == "all" ? db.Query(kListAll) : db.Query(kListByStatus, {status});
  if (!rows) return std::unexpected(rows.error());
  std::vector<PendingAction> out;
  for (const Row& row : *rows) {
    auto action = ReadAction(row);
    if (!action) {
      logging::Default().Info("[action-gates] Row scan error", {{"error", action.error()}});
      // One unreadable row does not fail the whole list. The LIMIT was already applied in SQL, so
      // 100 fetched rows with one unreadable give 99 results, with no further row fetched to
      // replace it.
      continue;
    }
    out.push_back(std::move(*action));
  }
  return out;
}

// The result has three outcomes: an error, a success holding nullopt for no row, and a success
// holding the action. Unlike ListActions, an unreadable row is an error here, since skipping it
// would look the same as a missing row.
std::expected<std::optional<PendingAction>, Error> FindAction(Database& db, std::string_view id) {
  auto row = db.QueryRow(kFindOne, {id});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<PendingAction>{};
  auto action = ReadAction(**row);
  if (!action) return std::unexpected(Error{action.error(), 0});
  return std::optional<PendingAction>{std::move(*action)};
}

std::expected<std::optional<std::string>, Error> ActionStatus(Database& db, std::string_view id) {
  auto row = db.QueryRow(kStatusOf, {id});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>{(*row)->Text(0)};
}

std::expected<int64_t, Error> DecideAction(Database& db, std::string_view id, Decision decision,
                                           std::string_view by, const base::Clock& clock) {
  auto res = db.Exec(decision == Decision::kApprove ? kApprove : kReject,
                     {base::FormatRFC3339Local(clock.Now()), by, id});
  if (!res) return std::unexpected(res.error());
  // A count of 0 covers both an unknown id and a row that is no longer pending; ActionStatus can
  // tell the two apart. If an approval and a rejection race, the first to run gets 1 and the other
  // 0.
  return res->changes;
}

}  // namespace qv::db
