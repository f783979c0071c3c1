// The action-gate approval handlers over the queue store (db/action_gate.h).
#include "api/actions/action_handlers.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "api/actor.h"
#include "api/audit_event.h"
#include "api/errors.h"
#include "base/clock.h"
#include "db/action_gate.h"
#include "db/audit.h"
#include "db/database.h"
#include "logging/logger.h"

namespace qv::api {
namespace {

using nlohmann::ordered_json;

// Answers the four approval requests over one queue table: list, read, approve and reject. Each
// request enters through WithDB, which turns away calls without a database and otherwise hands the
// handler a usable one. Both decisions go through db::DecideAction, whose count of changed rows
// says whether this caller decided the action, and end in RecordDecision. Approving reads the
// status first so it can tell a missing row from a resolved one; rejecting relies on the count
// alone. Nothing here runs an action.
constexpr std::array<std::string_view, 6> kStatusFilters = {"pending",  "approved", "rejected",
                                                            "executed", "failed",   "all"};

void ListPendingActions(http::Context& c, db::Database& db) {
  const std::string filter = c.Query("status").value_or("pending");
  // The value is checked against the fixed list before the store sees it, so ListActions gets only
  // these six words.
  if (std::find(kStatusFilters.begin(), kStatusFilters.end(), filter) == kStatusFilters.end()) {
    return BadRequest(
        c, "Invalid status filter. Use: pending, approved, rejected, executed, failed, all");
  }
  auto rows = db::ListActions(db, filter);
  if (!rows) return InternalError(c, "Failed to query actions");
  ordered_json actions = ordered_json::array();
  for (const db::PendingAction& a : *rows) actions.push_back(a.ToJSON());
  // The count is taken before the array is moved into the answer; read afterwards, it would come
  // from a moved-from value.
  const size_t count = actions.size();
  c.JSON(200, ordered_json{{"actions", std::move(actions)}, {"filter", filter}, {"count", count}});
}

void GetPendingAction(http::Context& c, db::Database& db) {
  const std::string id = c.Param("id");
  // The result has two layers: the outer one is empty when the query failed, the inner one when no
  // row matched. Both are ruled out before the double dereference at the end.
  auto action = db::FindAction(db, id);
  if (action && !*action) return NotFoundError(c, "Action not found");
  if (!action) {
    // The database's own message goes to the log only; the caller gets a fixed sentence.
    logging::Default().Error("[action-gates] Failed to query action",
                             {{"error", action.error().message}, {"id", id}});
    return InternalError(c, "Failed to query action");
  }
  c.JSON(200, (*action)->ToJSON());
}

// RecordDecision logs and audits a decision under the actor's id and name.
void RecordDecision(http::Context& c, db::Database& db, std::string_view log_line,
                    std::string_view audit_action, const std::string& id, const std::string& by) {
  logging::Default().Info(log_line, {{"action_id", id}, {"resolved_by", by}});
  db::AuditEvent event = AuditEventFrom(&db, c, audit_action, "pending_action", id);
  // Set after AuditEventFrom, so these two values stand whatever it filled in, and the audit entry
  // names the same person as the log line.
  event.user_id = resolveActorID(c);
  event.username = by;
  db::RecordAudit(&db, event);
}

// Approving the same pending action twice in a row answers 200 and then 409, because the second
// call's first read already finds "approved".
void ApproveAction(http::Context& c, db::Database& db, const base::Clock& clock) {
  const std::string id = c.Param("id");
  const std::string by = resolveActorEmail(c, &db);
  auto status = db::ActionStatus(db, id);
  if (!status) return InternalError(c, "Failed to query action");
  if (!*status) return NotFoundError(c, "Action not found");
  // This early check only gives a precise answer; it does not reserve the row. Another decision
  // can still land before the update below, which is why the changed count is tested as well.
  if (**status != "pending") return ConflictError(c, "Action already resolved: " + **status);
  auto changed = db::DecideAction(db, id, db::Decision::kApprove, by, clock);
  if (!changed) return InternalError(c, "Failed to approve action");
  if (*changed == 0) {
    // A concurrent decision came between the read and the update: the answer follows the row.
    auto now = db::ActionStatus(db, id);
    if (!now) return InternalError(c, "Failed to query action");
    if (!*now) return NotFoundError(c, "Action not found");
    if (**now != "approved") return ConflictError(c, "Action already resolved: " + **now);
  }
  // Reached only with the row approved, either by this call or by a concurrent one, so no failed
  // attempt is recorded as an approval.
  RecordDecision(c, db, "action gate approved", "action_approve", id, by);
  c.JSON(200,
         ordered_json{{"status", "approved"},
                      {"message", "Action approved. The originating subsystem will execute it."}});
}

// There is no read before the update, so a missing row and a resolved one share one 404. Rejecting
// the same action twice answers 200 and then 404, where a second approval would get 409.
void RejectAction(http::Context& c, db::Database& db, const base::Clock& clock) {
  const std::string id = c.Param("id");
  const std::string by = resolveActorEmail(c, &db);
  auto changed = db::DecideAction(db, id, db::Decision::kReject, by, clock);
  if (!changed) return InternalError(c, "Failed to reject action");
  if (*changed == 0) return NotFoundError(c, "Action not found or already resolved");
  RecordDecision(c, db, "action gate rejected", "action_reject", id, by);
  c.JSON(200, ordered_json{{"status", "rejected"}});
}

// WithDB runs `fn` over the Deps' database; without one every call fails as a closed handle
// would.
template <typename Fn>
http::HandlerFunc WithDB(const Deps& deps, std::string_view failure, Fn fn) {
  // The handler keeps the database pointer and a view of `failure`, not copies, so both must
  // outlive it; the callers below pass string literals, which do.
  return [db = deps.db, failure, fn](http::Context& c) {
    if (db == nullptr) return InternalError(c, failure);
    fn(c, *db);
  };
}

}  // namespace

// Here and in the makers below, the text given to WithDB equals the handler's own first query
// failure, so a missing database and a failed query look alike to the client.
http::HandlerFunc MakeListPendingActions(const Deps& deps) {
  return WithDB(deps, "Failed to query actions", ListPendingActions);
}

http::HandlerFunc MakeGetPendingAction(const Deps& deps) {
  return WithDB(deps, "Failed to query action", GetPendingAction);
}

http::HandlerFunc MakeApproveAction(const Deps& deps) {
  // WithDB calls its function with two arguments, so the lambda supplies the third, the system
  // clock; ApproveAction itself takes any clock.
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
