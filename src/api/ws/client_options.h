// The limits and timers of one hub client, apart from the client itself so that the hub's
// header (and everyone who builds a hub) need not see the WebSocket stream types.
#pragma once

#include <chrono>
#include <cstddef>

namespace qv::api {

// ClientOptions are a connection's limits and timers.
struct ClientOptions {
  size_t send_capacity = 256;                     // messages waiting to be written
  std::chrono::milliseconds ping_period{54'000};  // a ping after this much time
  std::chrono::milliseconds pong_wait{70'000};    // read deadline, renewed by every pong
  std::chrono::milliseconds write_wait{10'000};   // deadline of each write
  size_t read_limit = 64 * 1024;                  // largest message accepted from the browser
};

}  // namespace qv::api
