// The WebSocket upgrader's settings and its origin check, shared by the hub's stream and the
// live log stream.
//
//   auto ok = c.UpgradeWebSocket(qv::api::WebSocketUpgrader(), on_open);
#pragma once

#include <optional>
#include <string_view>

#include "http/context.h"

namespace qv::api {

// WSOriginVerdict is the outcome of the origin rule.
enum class WSOriginVerdict {
  kAccept,
  kRefuseMalformed,  // the Origin is not a URL: refused without a log line
  kRefuseUnlisted,   // a well-formed Origin that no rule admits: refused with a warning
};

// EvaluateWebSocketOrigin applies the origin rule, in this order:
//   1. no Origin: accept;
//   2. an Origin that is not a URL: refuse (kRefuseMalformed);
//   3. the Origin's host[:port] (as written) equals `host` (the Host header) exactly: accept;
//   4. its host name without port, IPv6 brackets removed, is "localhost", "127.0.0.1" or "::1":
//      accept, whatever the port or scheme;
//   5. `allowed_cors_origin` split at ",", each part trimmed; empty parts, parts that are not
//      URLs and parts without a host are skipped; a part whose host[:port] equals the Origin's
//      host[:port]: accept;
//   6. otherwise kRefuseUnlisted.
// An Origin without a host (such as "null") is never matched by rules 3 and 5.
WSOriginVerdict EvaluateWebSocketOrigin(std::optional<std::string_view> origin,
                                        std::string_view host,
                                        std::string_view allowed_cors_origin);

// checkWebSocketOrigin applies EvaluateWebSocketOrigin to the request, reading
// ALLOWED_CORS_ORIGIN from the environment at each call, and logs the warning "WebSocket
// origin rejected" (attributes `origin`, `request_host`) for kRefuseUnlisted. True to accept.
bool checkWebSocketOrigin(const http::Context& c);

// WebSocketUpgrader returns the upgrade settings of every WebSocket of the API: the origin
// check above. (No subprotocols, no compression, no handshake time-out of its own beyond the
// server's write time-out.)
http::WebSocketOptions WebSocketUpgrader();

}  // namespace qv::api
