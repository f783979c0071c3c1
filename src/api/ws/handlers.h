// The hub's two routes: the ticket issue (GET /ws/ticket) and the WebSocket itself
// (GET /ws?ticket=...), both behind the session gate, made over the server's hub and ticket
// table (or a test's own, through its Deps).
//
//   auth.GET("/ws/ticket", qv::api::MakeIssueWSTicket(deps));
//   auth.GET("/ws", qv::api::MakeHandleWebSocket(deps));
#pragma once

#include "api/deps.h"
#include "http/context.h"

namespace qv::api {

// MakeIssueWSTicket makes IssueWSTicket over deps.tickets. It answers 200 {"ticket":
// "<32 hex>"}: a single-use ticket for the caller ("user_id" of the context) bound to the
// client address, valid for 30 seconds. Without "user_id": 401 UNAUTHORIZED "Unauthorized".
// When the random source fails: 500 INTERNAL_ERROR "Failed to generate ticket". Without a
// ticket table: 500 INTERNAL_ERROR "WebSocket hub is not running".
http::HandlerFunc MakeIssueWSTicket(const Deps& deps);

// MakeHandleWebSocket makes HandleWebSocket over deps.tickets and deps.hub. It checks the
// "ticket" query value and upgrades the connection to the hub's WebSocket. Refusals, in this
// order:
//   no or empty ticket                         401 WS_MISSING_TICKET "Missing ticket"
//   unknown, used or expired (the ticket is consumed by this lookup, whatever follows)
//                                              401 WS_INVALID_TICKET "Invalid or expired ticket"
//   issued to another client address           403 WS_IP_MISMATCH "Ticket IP mismatch"
//                                              (warning "WS ticket IP mismatch", `issued_to`,
//                                              `used_from`)
//   not a valid handshake or a refused origin  the upgrader's answer (400, 405, 403 with the
//                                              status text); error "WebSocket upgrade error"
// Without a hub or ticket table it answers 500 INTERNAL_ERROR "WebSocket hub is not running".
http::HandlerFunc MakeHandleWebSocket(const Deps& deps);

}  // namespace qv::api
