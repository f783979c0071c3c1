// The action-gate queue: host-changing actions that the system proposes on its own wait in
// pending_actions until an administrator approves or rejects them.
//
// A row moves pending -> approved | rejected (approval API), then approved -> executed | failed
// (MarkActionExecuted / MarkActionFailed). The UPDATEs here carry "AND status = 'approved'", so
// the move to a final state happens at most once even when two callers race.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/clock.h"

namespace qv::db {

class Database;

// QueueResult: the new row's id (0 when none was written) and whether the action is gated
// (must not run until approved).
struct QueueResult {
  int64_t id = 0;
  bool gated = false;
  bool operator==(const QueueResult&) const = default;
};

// QueueAction queues an action on `db` (null: as a failing insert). Classification exactly "safe"
// is not gated: nothing is written and the result is {0, false}. Otherwise the row is inserted as
// "pending" and the result is {id, true}; when the insert fails the result is {0, true}: still
// gated, without a row.
QueueResult QueueAction(Database* db, std::string_view classification, std::string_view source,
                        std::string_view action, std::string_view reason);

// IsActionApproved is true only when `db` is open and row `id` exists and its status is exactly
// "approved"; a missing row or a failing query gives false.
bool IsActionApproved(Database* db, int64_t id);

// MarkActionExecuted moves an approved row to "executed", replacing resolved_at with the local
// time now and storing `execution_log`. A row in any other state, or an unknown id, is left
// unchanged. Failures are only logged.
void MarkActionExecuted(Database* db, int64_t id, std::string_view execution_log,
                        const base::Clock& clock = base::SystemClock::Instance());

// MarkActionFailed is MarkActionExecuted with the final status "failed".
void MarkActionFailed(Database* db, int64_t id, std::string_view execution_log,
                      const base::Clock& clock = base::SystemClock::Instance());

}  // namespace qv::db
