// The action-gate approval routes.
#include "api/actions/routes.h"

#include "api/actions/action_handlers.h"

namespace qv::api {

// Builds the four approval rows, each pairing a method and path with a handler made from `deps` at
// this moment and a short description. Both GET patterns could fit "/actions/pending"; the fixed
// path is listed ahead of the ":id" one.
std::vector<RouteRow> ActionsRoutes(const Deps& deps) {
  constexpr auto kAdmin = RouteGroup::kAdmin;
  // clang-format off
  return {
      {kAdmin, "GET", "/actions/pending", MakeListPendingActions(deps),
       {"Operator", "List queued actions by status (default pending, newest first, at most 100)"}},
      {kAdmin, "GET", "/actions/:id", MakeGetPendingAction(deps),
       {"Operator", "Read one queued action with its execution log"}},
      {kAdmin, "POST", "/actions/:id/approve", MakeApproveAction(deps),
       {"Operator", "Approve a pending action; its subsystem then carries it out"}},
      {kAdmin, "POST", "/actions/:id/reject", MakeRejectAction(deps),
       {"Operator", "Reject a pending action"}},
  };
  // clang-format on
}

}  // namespace qv::api
