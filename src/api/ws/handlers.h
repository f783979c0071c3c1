// The hub's two routes: the ticket issue (GET /ws/ticket) and the WebSocket itself
// (GET /ws?ticket=...), both behind the session gate.
//
//   auth.GET("/ws/ticket", qv::api::IssueWSTicket);
//   auth.GET("/ws", qv::api::HandleWebSocket);
//
// A test engine binds the handlers to a hub and a ticket table of its own:
//   auth.GET("/ws/ticket", qv::api::MakeIssueWSTicket(tickets));
//   auth.GET("/ws", qv::api::MakeHandleWebSocket(tickets, hub));
#pragma once

#include <memory>

#include "api/ws/hub.h"
#include "api/ws/ticket.h"
#include "http/context.h"

namespace qv::api {

// IssueWSTicket answers 200 {"ticket": "<32 hex>"}: a single-use ticket for the caller
// ("user_id" of the context) bound to the client address, valid for 30 seconds.
// Without "user_id": 401 UNAUTHORIZED "Unauthorized". When the random source fails: 500
// INTERNAL_ERROR "Failed to generate ticket". Uses the server's ticket table (StartHub).
void IssueWSTicket(http::Context& c);

// HandleWebSocket checks the "ticket" query value and upgrades the connection to the hub's
// WebSocket. Refusals, in this order:
//   no or empty ticket                         401 WS_MISSING_TICKET "Missing ticket"
//   unknown, used or expired (the ticket is consumed by this lookup, whatever follows)
//                                              401 WS_INVALID_TICKET "Invalid or expired ticket"
//   issued to another client address           403 WS_IP_MISMATCH "Ticket IP mismatch"
//                                              (warning "WS ticket IP mismatch", `issued_to`,
//                                              `used_from`)
//   not a valid handshake or a refused origin  the upgrader's answer (400, 405, 403 with the
//                                              status text); error "WebSocket upgrade error"
// Uses the server's hub and ticket table (StartHub); before StartHub it answers 500
// INTERNAL_ERROR "WebSocket hub is not running".
void HandleWebSocket(http::Context& c);

// MakeIssueWSTicket and MakeHandleWebSocket are the same handlers bound to the given table and
// hub; the table must outlive the handlers.
http::HandlerFunc MakeIssueWSTicket(WSTicketStore& tickets);
http::HandlerFunc MakeHandleWebSocket(WSTicketStore& tickets, std::shared_ptr<Hub> hub);

}  // namespace qv::api
