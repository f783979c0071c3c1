// Test clients of the API's WebSocket routes over a real server on 127.0.0.1: a plain HTTP GET,
// a Beast WebSocket client driven by the test thread (every wait bounded), and a stand-in for
// the session gate.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/middleware/auth_middleware.h"
#include "http/context.h"

namespace qv::api::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// HttpGet sends one GET and returns the answer; every step is bounded by 10 s.
inline HttpAnswer HttpGet(uint16_t port, const std::string& target, const HeaderList& headers) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  bhttp::request<bhttp::empty_body> req(bhttp::verb::get, target, 11);
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [k, v] : headers) req.set(k, v);
  bhttp::response<bhttp::string_body> res;
  beast::flat_buffer buf;
  HttpAnswer out;
  stream.expires_after(10s);
  stream.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port),
                       [&](beast::error_code ec) {
                         if (ec) return;
                         bhttp::async_write(stream, req, [&](beast::error_code ec, size_t) {
                           if (ec) return;
                           bhttp::async_read(stream, buf, res, [&](beast::error_code ec, size_t) {
                             if (ec) return;
                             out.status = res.result_int();
                             out.body = res.body();
                           });
                         });
                       });
  ioc.run();
  return out;
}

// WsClient is a Beast WebSocket client driven by the test thread; every wait is bounded.
class WsClient {
 public:
  WsClient() : ws_(ioc_) {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) ++pings_;
    });
  }

  struct Answer {
    int status = 0;  // 101 when upgraded
    std::string body;
  };

  // Connect opens the connection and sends the handshake for `target` with `headers`.
  // `receive_buffer` > 0 shrinks the socket's receive buffer, so that a client that does not
  // read stalls the server's writes quickly.
  Answer Connect(uint16_t port, const std::string& target, const HeaderList& headers = {},
                 int receive_buffer = 0) {
    auto& stream = beast::get_lowest_layer(ws_);
    if (receive_buffer > 0) {
      stream.socket().open(tcp::v4());
      stream.socket().set_option(net::socket_base::receive_buffer_size(receive_buffer));
    }
    bool done = false;
    beast::error_code ec;
    stream.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port),
                         [&](beast::error_code e) {
                           ec = e;
                           done = true;
                         });
    RunUntil(done);
    if (!done || ec) return {};
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    websocket::response_type res;
    done = false;
    ws_.async_handshake(res, "127.0.0.1:" + std::to_string(port), target, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    RunUntil(done);
    return {static_cast<int>(res.result_int()), res.body()};
  }

  // Read returns the next message, or nullopt when the connection ended (see Error) or
  // nothing came within `limit` (the read then stays pending for the next call).
  std::optional<std::string> Read(std::chrono::milliseconds limit = 10s) {
    if (!read_pending_) {
      read_pending_ = true;
      read_done_ = false;
      ws_.async_read(buf_, [this](beast::error_code ec, size_t) {
        read_ec_ = ec;
        read_done_ = true;
        read_pending_ = false;
      });
    }
    RunUntil(read_done_, limit);
    if (!read_done_) return std::nullopt;
    read_done_ = false;
    if (read_ec_) return std::nullopt;
    std::string text = beast::buffers_to_string(buf_.data());
    buf_.consume(buf_.size());
    return text;
  }

  // ReadUntilEnd reads until the connection ends (at most `max` messages) and returns how
  // many messages came; Error() then tells how it ended.
  size_t ReadUntilEnd(size_t max = 100'000) {
    size_t n = 0;
    while (n < max && Read()) ++n;
    return n;
  }

  beast::error_code Error() const { return read_ec_; }
  websocket::close_reason Reason() const { return ws_.reason(); }
  int Pings() const { return pings_; }

  // Pump runs pending work (a pending read, its automatic pongs) for `d`.
  void Pump(std::chrono::milliseconds d) {
    if (!read_pending_) {
      read_pending_ = true;
      read_done_ = false;
      ws_.async_read(buf_, [this](beast::error_code ec, size_t) {
        read_ec_ = ec;
        read_done_ = true;
        read_pending_ = false;
      });
    }
    ioc_.run_for(d);
    if (ioc_.stopped()) ioc_.restart();
  }

  void Write(const std::string& text) {
    bool done = false;
    ws_.text(true);
    ws_.async_write(net::buffer(text), [&](beast::error_code, size_t) { done = true; });
    RunUntil(done);
  }

  // WriteRaw writes bytes on the TCP connection, under the WebSocket framing.
  void WriteRaw(const std::string& bytes) {
    bool done = false;
    net::async_write(beast::get_lowest_layer(ws_), net::buffer(bytes),
                     [&](beast::error_code, size_t) { done = true; });
    RunUntil(done);
  }

  void Close(websocket::close_code code) {
    bool done = false;
    ws_.async_close(code, [&](beast::error_code) { done = true; });
    RunUntil(done);
  }

  // Drop ends the TCP connection without a close frame.
  void Drop() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

 private:
  void RunUntil(const bool& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done) {
      if (ioc_.run_one_until(deadline) == 0) break;
    }
    if (ioc_.stopped()) ioc_.restart();
  }

  net::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
  bool read_pending_ = false;
  bool read_done_ = false;
  beast::error_code read_ec_;
  int pings_ = 0;
};

// StubAuth stands for the session gate: "X-Test-User: <id>" makes the request signed in.
inline void StubAuth(http::Context& c) {
  if (auto u = c.RequestHeader("X-Test-User")) {
    c.Set(std::string(kUserIDKey), static_cast<int64_t>(std::stoll(std::string(*u))));
    c.Set(std::string(kUserRoleKey), std::string("user"));
  }
}

}  // namespace qv::api::testing
