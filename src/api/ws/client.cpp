// A connected browser of the hub: queue, writer and reader.
#include "api/ws/client.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <string>
#include <utility>

#include "logging/logger.h"

namespace qv::api {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// UnexpectedClose describes a read error that the browser caused by closing abnormally: a
// close frame with a code other than 1000 or 1001, or the end of the connection without a
// close frame (code 1006). Empty for every other error.
std::string UnexpectedClose(const boost::system::error_code& ec, const websocket::close_reason& r) {
  if (ec == websocket::error::closed) {
    // A close frame without a status code stands for 1005.
    const int code = r.code == websocket::close_code::none ? 1005 : static_cast<int>(r.code);
    if (code == 1000 || code == 1001) return {};
    std::string text = "websocket: close " + std::to_string(code);
    if (!r.reason.empty()) text += ": " + std::string(r.reason.c_str());
    return text;
  }
  if (ec == net::error::eof)
    return "websocket: close 1006 (connection ended without a close frame)";
  return {};
}

}  // namespace

Client::Client(http::WebSocketStream ws, ClientOptions options, Unregister unregister)
    : ws_(std::move(ws)),
      options_(options),
      unregister_(std::move(unregister)),
      ping_timer_(ws_.get_executor()),
      write_timer_(ws_.get_executor()),
      read_timer_(ws_.get_executor()) {}

Client::~Client() = default;

void Client::Start() {
  ws_.read_message_max(options_.read_limit);
  ws_.auto_fragment(false);
  // The callback runs on the strand, inside the reader's operation; `this` outlives it
  // because the stream that holds it is a member.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) ArmReadDeadline();
  });
  ArmReadDeadline();
  DoRead();
  SchedulePing();
}

bool Client::TrySend(WSMessage message) {
  std::lock_guard lock(mu_);
  if (send_closed_ || queue_.size() >= options_.send_capacity) return false;
  queue_.push_back(std::move(message));
  if (!wake_posted_) {
    wake_posted_ = true;
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->OnWake(); });
  }
  return true;
}

void Client::CloseSend() {
  std::lock_guard lock(mu_);
  if (send_closed_) return;
  send_closed_ = true;
  queue_.clear();
  if (!wake_posted_) {
    wake_posted_ = true;
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->OnWake(); });
  }
}

void Client::OnWake() {
  {
    std::lock_guard lock(mu_);
    wake_posted_ = false;
  }
  DoWrite();
}

// ---- Writer -----------------------------------------------------------------

void Client::DoWrite() {
  if (finished_ || writing_) return;
  WSMessage next;
  bool closing = false;
  {
    std::lock_guard lock(mu_);
    closing = send_closed_;
    if (!closing && !ping_due_ && !queue_.empty()) {
      next = std::move(queue_.front());
      queue_.pop_front();
    }
  }
  if (closing) {
    writing_ = true;
    close_sent_ = true;
    ArmWriteDeadline();
    // The close frame carries no payload. Whether the browser answers it or not, the
    // connection is closed afterwards (the deadline bounds the wait).
    ws_.async_close(websocket::close_reason{},
                    [self = shared_from_this()](boost::system::error_code) { self->Finish(); });
    return;
  }
  if (ping_due_) {
    ping_due_ = false;
    writing_ = true;
    ArmWriteDeadline();
    ws_.async_ping(
        {}, [self = shared_from_this()](boost::system::error_code ec) { self->OnWritten(ec); });
    return;
  }
  if (!next) return;
  writing_ = true;
  in_flight_ = std::move(next);
  ArmWriteDeadline();
  ws_.text(true);
  ws_.async_write(
      net::buffer(*in_flight_),
      [self = shared_from_this()](boost::system::error_code ec, size_t) { self->OnWritten(ec); });
}

void Client::OnWritten(boost::system::error_code ec) {
  writing_ = false;
  in_flight_.reset();
  ++write_gen_;
  write_timer_.cancel();
  if (ec) return Finish();
  DoWrite();
}

void Client::ArmWriteDeadline() {
  const uint64_t gen = ++write_gen_;
  write_timer_.expires_after(options_.write_wait);
  write_timer_.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
    if (ec || gen != self->write_gen_ || !self->writing_) return;
    self->Finish();
  });
}

void Client::SchedulePing() {
  ping_timer_.expires_after(options_.ping_period);
  ping_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->finished_) return;
    self->ping_due_ = true;
    self->DoWrite();
    self->SchedulePing();
  });
}

// ---- Reader -----------------------------------------------------------------

void Client::ArmReadDeadline() {
  const uint64_t gen = ++read_gen_;
  read_timer_.expires_after(options_.pong_wait);
  read_timer_.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
    if (ec || gen != self->read_gen_) return;
    self->Finish();
  });
}

void Client::DoRead() {
  ws_.async_read(read_buffer_, [self = shared_from_this()](boost::system::error_code ec, size_t) {
    self->OnRead(ec);
  });
}

void Client::OnRead(boost::system::error_code ec) {
  if (!ec) {
    // What the browser sends has no meaning here: discard it and read on.
    read_buffer_.consume(read_buffer_.size());
    return DoRead();
  }
  // An end that this side caused (a passed deadline, a failed write, the close frame we sent)
  // is not the browser's doing and logs nothing.
  if (!finished_ && !close_sent_) {
    if (std::string why = UnexpectedClose(ec, ws_.reason()); !why.empty()) {
      logging::Default().Info("WebSocket unexpected close", {{"error", why}});
    }
  }
  if (unregister_) {
    auto unregister = std::move(unregister_);
    unregister(shared_from_this());
  }
  Finish();
}

void Client::Finish() {
  if (finished_) return;
  finished_ = true;
  {
    std::lock_guard lock(mu_);
    send_closed_ = true;
    queue_.clear();
  }
  ping_timer_.cancel();
  write_timer_.cancel();
  read_timer_.cancel();
  auto& tcp = beast::get_lowest_layer(ws_);
  boost::system::error_code ignored;
  tcp.socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  tcp.close();
}

}  // namespace qv::api
