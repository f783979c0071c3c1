// The WebSocket stream type that upgraded connections are handed over as.
//
//   c.UpgradeWebSocket({.check_origin = CheckOrigin}, [hub](WebSocketStream ws) {
//     auto client = std::make_shared<Client>(std::move(ws));  // owns the stream
//     client->Start();  // async reads and writes on ws's executor
//   });
//
// After the hand-over the framework keeps no reference to the connection: the
// owner's asynchronous operations keep it alive and its owner closes it. The
// server's graceful shut-down does not wait for or close these connections.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "http/context.h"

namespace qv::http {

// WebSocketStream is a boost::beast::websocket::stream over the connection's
// tcp_stream, already accepted (the 101 answer has been sent). Its executor is
// the connection's strand. Use it as the Beast stream it is.
class WebSocketStream : public boost::beast::websocket::stream<boost::beast::tcp_stream> {
 public:
  using Base = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  using Base::Base;
  explicit WebSocketStream(Base&& base) : Base(std::move(base)) {}
};

}  // namespace qv::http
