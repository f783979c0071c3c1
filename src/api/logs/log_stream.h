// The live log stream (GET /ws/logs): a WebSocket that pushes every new line of the log store
// as a LOG_ENTRY message, filtered by the source, unit and priority the client sends as its
// first message.
//
//   auth.GET("/ws/logs", qv::api::MakeHandleLogWebSocket(deps));
//
// Design note. The stream subscribes to the store before the upgrade answer is sent (a
// connection that never opens gives its queue back), so no line after the client's handshake
// is missed and lines that arrive while it waits for the filter stay queued (up to the queue's
// 256). After the upgrade everything runs on the connection's strand, asynchronously. It then reads
// one message for at most `filter_wait`; a message in time is decoded as the filter (a decoding
// error keeps what was decoded), a late one or none leaves the filter empty. From then on the queue
// wakes the stream by posting to its strand; at most one write is in flight, each under
// `write_wait`. The stream keeps reading (each message up to `read_limit`, discarded after the
// filter) so that a close frame or a read error ends it: a departed peer frees its subscription and
// its socket at once. The end (a failed or late write, a read error, the queue closed) unsubscribes
// and closes the connection, once. Completion handlers hold shared_from_this(); the queue's waker
// holds only a weak reference, so nothing keeps an ended stream alive.
#pragma once

#include <chrono>
#include <cstddef>

#include "api/deps.h"
#include "http/context.h"

namespace qv::api {

// LogStreamOptions are the stream's timers and limits.
struct LogStreamOptions {
  std::chrono::milliseconds filter_wait{2'000};  // for the filter message after the upgrade
  std::chrono::milliseconds write_wait{10'000};  // deadline of each frame's write
  size_t read_limit = 64 * 1024;                 // largest message accepted from the client
};

// MakeHandleLogWebSocket makes HandleLogWebSocket over deps.logs. In this order: without a store
// 503 SERVICE_UNAVAILABLE "Log aggregator not initialized"; without a user id in the context
// 401 UNAUTHORIZED "WebSocket requires authentication"; then the upgrade with the API's shared
// upgrader (a refusal is the upgrader's answer and logs ERROR "log WebSocket upgrade error").
http::HandlerFunc MakeHandleLogWebSocket(const Deps& deps, LogStreamOptions options = {});

}  // namespace qv::api
