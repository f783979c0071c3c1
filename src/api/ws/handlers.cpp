// The ticket issue and WebSocket routes of the hub.
#include "api/ws/handlers.h"

#include <string>
#include <utility>

#include "api/errors.h"
#include "api/middleware/auth_middleware.h"
#include "api/ws/hub.h"
#include "api/ws/origin.h"
#include "api/ws/ticket.h"
#include "http/websocket.h"
#include "logging/logger.h"

namespace qv::api {
namespace {

// Trades a signed-in session for a short-lived ticket, then trades that ticket for a WebSocket
// attached to the hub. Both routes share the ticket table: the first stores the user id with the
// client address, the second consumes the entry, compares the address and only then upgrades. The
// Make functions check their pointers on each request, so the inner functions can work with
// references.
void IssueWSTicketWith(http::Context& c, WSTicketStore& tickets) {
  auto user_id = c.GetInt64(kUserIDKey);
  if (!user_id) return Unauthorized(c, "Unauthorized");
  auto ticket = tickets.Issue(*user_id, c.ClientIP());
  if (!ticket) {
    logging::Default().Error("failed to generate WebSocket ticket", {{"error", ticket.error()}});
    return InternalError(c, "Failed to generate ticket");
  }
  c.JSON(200, nlohmann::ordered_json{{"ticket", *ticket}});
}

void HandleWebSocketWith(http::Context& c, WSTicketStore& tickets, std::shared_ptr<Hub> hub) {
  const auto ticket = c.Query("ticket");
  if (!ticket || ticket->empty()) {
    return RespondError(c, ErrorKind::kWSMissingTicket, "Missing ticket");
  }
  const auto entry = tickets.Consume(*ticket);
  if (!entry) return RespondError(c, ErrorKind::kWSInvalidTicket, "Invalid or expired ticket");
  const std::string& ip = c.ClientIP();
  // An entry issued with an empty address skips this comparison and is accepted from anywhere.
  if (!entry->ClientIP.empty() && entry->ClientIP != ip) {
    logging::Default().Warn("WS ticket IP mismatch",
                            {{"issued_to", entry->ClientIP}, {"used_from", ip}});
    return RespondError(c, ErrorKind::kWSIPMismatch, "Ticket IP mismatch");
  }
  // The closure owns a share of the hub, so the hub is still there when the upgrade completes and
  // Attach runs.
  auto ok = c.UpgradeWebSocket(
      WebSocketUpgrader(),
      [hub = std::move(hub)](http::WebSocketStream ws) mutable { hub->Attach(std::move(ws)); });
  if (!ok) logging::Default().Error("WebSocket upgrade error", {{"error", ok.error()}});
}

}  // namespace

http::HandlerFunc MakeIssueWSTicket(const Deps& deps) {
  WSTicketStore* tickets = deps.tickets;
  return [tickets](http::Context& c) {
    if (tickets == nullptr) return InternalError(c, "WebSocket hub is not running");
    IssueWSTicketWith(c, *tickets);
  };
}

http::HandlerFunc MakeHandleWebSocket(const Deps& deps) {
  // The ticket table is held as a plain pointer and must outlive the handler; the hub is held by
  // shared ownership.
  return [tickets = deps.tickets, hub = deps.hub](http::Context& c) {
    if (tickets == nullptr || !hub) return InternalError(c, "WebSocket hub is not running");
    HandleWebSocketWith(c, *tickets, hub);
  };
}

}  // namespace qv::api
