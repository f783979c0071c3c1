// The action-gate queue store on pending_actions.
#include "db/action_gate.h"

#include <string>

#include "base/rfc3339.h"
#include "db/database.h"
#include "logging/logger.h"

namespace qv::db {
namespace {

Error NoHandle() { return Error{std::string(kClosedMessage), 0}; }

void MarkFinal(Database* db, int64_t id, std::string_view execution_log, const base::Clock& clock,
               std::string_view sql, std::string_view failure_text) {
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
    return QueueResult{0, true};
  }
  logging::Default().Info("action gate queued", {{"classification", classification},
                                                 {"action_id", res->last_insert_id},
                                                 {"source", source},
                                                 {"action", action},
                                                 {"reason", reason}});
  return QueueResult{res->last_insert_id, true};
}

bool IsActionApproved(Database* db, int64_t id) {
  if (db == nullptr) return false;
  auto row = db->QueryRow("SELECT status FROM pending_actions WHERE id = ?", {id});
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

}  // namespace qv::db
