// The WebSocket hub's routes.
#include "api/ws/routes.h"

#include "api/ws/handlers.h"

namespace qv::api {

std::vector<RouteRow> WSRoutes(const Deps& deps) {
  // clang-format off
  return {
      {RouteGroup::kAuth, "GET", "/ws", MakeHandleWebSocket(deps),
       {"System", "Open the live WebSocket (ticket or session required)", "", "", "text/plain"}},
      {RouteGroup::kAuth, "GET", "/ws/ticket", MakeIssueWSTicket(deps),
       {"System", "Issue a single-use WebSocket ticket (30 s)"}},
  };
  // clang-format on
}

}  // namespace qv::api
