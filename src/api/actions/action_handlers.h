// The action-gate approval API: administrators list the queued actions, read one, and approve
// or reject a pending one. A decision only changes the row; the subsystem that queued the
// action watches its row and acts on an approval (the self-heal worker does).
//
//   admin.GET("/actions/pending", qv::api::MakeListPendingActions(deps));
//
// The ":id" path value is bound as the text received: the integer id column matches a decimal
// text of the same number, any other text matches no row.
#pragma once

#include "api/deps.h"
#include "http/context.h"

namespace qv::api {

// MakeListPendingActions: GET /actions/pending[?status=S]. The filter is the "status" value when
// present (even empty), else "pending"; one of pending, approved, rejected, executed, failed,
// all, else 400 BAD_REQUEST "Invalid status filter. Use: pending, approved, rejected, executed,
// failed, all". Answers 200 {"actions": [...], "filter", "count"}: at most 100 rows, newest
// created_at first, without execution_log; a row that cannot be read is logged
// ("[action-gates] Row scan error", INFO) and left out. A failed query: 500 INTERNAL_ERROR
// "Failed to query actions".
http::HandlerFunc MakeListPendingActions(const Deps& deps);

// MakeGetPendingAction: GET /actions/:id, the row with execution_log. No row: 404 NOT_FOUND
// "Action not found"; another failure: ERROR "[action-gates] Failed to query action" and 500
// INTERNAL_ERROR "Failed to query action".
http::HandlerFunc MakeGetPendingAction(const Deps& deps);

// MakeApproveAction: POST /actions/:id/approve. A pending row becomes "approved" with
// resolved_at (local time) and resolved_by (the caller's e-mail address, else "admin"), logs
// INFO "action gate approved", audits "action_approve" and answers 200 {"status": "approved",
// "message"}. No row: 404 "Action not found"; a row already decided: 409 CONFLICT "Action already
// resolved: " + status. When the guarded update changes nothing (a concurrent decision came
// first) the row is read again: "approved" (a concurrent approval) answers, logs and audits as a
// success; any other status answers its 409, neither logged nor audited.
http::HandlerFunc MakeApproveAction(const Deps& deps);

// MakeRejectAction: POST /actions/:id/reject. A pending row becomes "rejected" (as approval),
// logs INFO "action gate rejected", audits "action_reject" and answers 200 {"status":
// "rejected"}; when no pending row changed: 404 NOT_FOUND "Action not found or already
// resolved".
http::HandlerFunc MakeRejectAction(const Deps& deps);

}  // namespace qv::api
