// One connected browser of the hub: its outgoing queue, its writer (messages, pings, the
// closing frame) and its reader (which only discards what the browser sends).
//
// Design note. Everything that touches the WebSocket runs on the stream's strand (the
// connection's strand): the writer, the reader, the three timers and Finish. Other threads
// reach a client only through TrySend and CloseSend, which take the client's small mutex,
// change the queue or the closed flag and post a wake-up to the strand; they never wait for
// the network. At most one write is in flight (a message, a ping or the close frame), each
// under its own write deadline; the next one starts from the completion of the previous. A
// full queue makes TrySend fail (the hub then drops the client); a passed write deadline, a
// passed read deadline or any read or write error ends the connection (Finish closes the
// socket, which fails whatever is pending). The reader's end always hands the client to the
// unregister callback, then closes. Completion handlers hold shared_from_this(), so the
// client lives as long as work is pending and no registry needs to delete it.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "api/ws/client_options.h"
#include "api/ws/messages.h"
#include "http/websocket.h"

namespace qv::api {

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Unregister is called once, from the strand, when the reader ends.
  using Unregister = std::function<void(const std::shared_ptr<Client>&)>;

  Client(http::WebSocketStream ws, ClientOptions options, Unregister unregister);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Start begins the reader and the ping timer. Call once, on the stream's strand.
  void Start();

  // TrySend puts `message` on the queue without waiting. False when the queue already holds
  // send_capacity messages or the queue was closed; the message is not queued then. Any thread.
  [[nodiscard]] bool TrySend(WSMessage message);

  // CloseSend closes the queue: messages still waiting are discarded, the writer sends a close
  // frame with an empty payload (under the write deadline) and then closes the connection.
  // Idempotent. Any thread.
  void CloseSend();

 private:
  void OnWake();
  void DoWrite();
  void OnWritten(boost::system::error_code ec);
  void ArmWriteDeadline();
  void SchedulePing();
  void ArmReadDeadline();
  void DoRead();
  void OnRead(boost::system::error_code ec);
  // Finish closes the connection once; every pending operation then fails.
  void Finish();

  http::WebSocketStream ws_;
  const ClientOptions options_;
  Unregister unregister_;
  boost::asio::steady_timer ping_timer_;
  boost::asio::steady_timer write_timer_;
  boost::asio::steady_timer read_timer_;
  boost::beast::flat_buffer read_buffer_;

  // Strand-only state.
  bool writing_ = false;     // a message, ping or close frame is being written
  bool ping_due_ = false;    // the ping timer fired while a write was in flight
  bool close_sent_ = false;  // the close frame was started: the end is ours
  bool finished_ = false;    // the connection has been closed
  uint64_t write_gen_ = 0;   // tells a stale write-deadline expiry from the current one
  uint64_t read_gen_ = 0;    // the same for the read deadline
  WSMessage in_flight_;      // keeps the buffer of the write in flight alive

  // Shared with the hub's threads; guarded by mu_.
  std::mutex mu_;
  std::deque<WSMessage> queue_;
  bool send_closed_ = false;
  bool wake_posted_ = false;
};

}  // namespace qv::api
