// The action-gate queue: host-changing actions that the system proposes on its own wait in
// pending_actions until an administrator approves or rejects them.
//
// A row moves pending -> approved | rejected (approval API: DecideAction), then approved ->
// executed | failed (MarkActionExecuted / MarkActionFailed). Each UPDATE here carries the status
// it moves from ("AND status = 'pending'", "AND status = 'approved'"), so each move happens at
// most once even when two callers race; the change count tells the caller whether it won.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "db/database.h"

namespace qv::db {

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

// PendingAction is one queue row as the approval API shows it.
struct PendingAction {
  int64_t ID = 0;
  std::string Classification;
  std::string Source;
  std::string Action;
  std::string Reason;
  std::string Status;
  std::string CreatedAt;                    // RFC 3339, as date columns read back
  std::optional<std::string> ResolvedAt;    // NULL: none
  std::optional<std::string> ResolvedBy;    // NULL: none
  std::optional<std::string> ExecutionLog;  // NULL: none; read only by FindAction

  bool operator==(const PendingAction&) const = default;

  // ToJSON writes "id", "classification", "source", "action", "reason", "status",
  // "created_at", then "resolved_at", "resolved_by", "execution_log" when they are set.
  nlohmann::ordered_json ToJSON() const;
};

// ListActions returns at most 100 rows, newest created_at first: those whose status is exactly
// `status`, or every row for "all". A row that cannot be read (a NULL where a text or the id
// belongs) is left out and logged at INFO "[action-gates] Row scan error" with `error`.
[[nodiscard]] std::expected<std::vector<PendingAction>, Error> ListActions(Database& db,
                                                                           std::string_view status);

// FindAction reads the row whose id matches `id` (bound as text: a decimal text of the id
// matches, any other text matches nothing), with its execution log; nullopt for no row. A row
// that cannot be read is an Error with the reading's text.
[[nodiscard]] std::expected<std::optional<PendingAction>, Error> FindAction(Database& db,
                                                                            std::string_view id);

// ActionStatus reads the status of the row whose id matches `id`; nullopt for no row.
[[nodiscard]] std::expected<std::optional<std::string>, Error> ActionStatus(Database& db,
                                                                            std::string_view id);

// Decision is an administrator's answer to a pending row.
enum class Decision { kApprove, kReject };

// DecideAction moves the row whose id matches `id` from "pending" to "approved" or "rejected",
// with resolved_at = `clock` now in local time and resolved_by = `by`, only while it is still
// pending; returns the number of rows changed (0 or 1).
[[nodiscard]] std::expected<int64_t, Error> DecideAction(
    Database& db, std::string_view id, Decision decision, std::string_view by,
    const base::Clock& clock = base::SystemClock::Instance());

}  // namespace qv::db
