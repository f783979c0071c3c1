// One HTTP/1.1 connection: reads requests one after the other, hands each to
// the engine, writes the answers, and hands upgraded connections over.
//
// Design note. All of a connection's socket work runs on its strand; every
// completion handler holds shared_from_this(), so the connection lives exactly
// as long as work is pending on it. The stages of one request, in order:
//   DoWaitForRequest  idle (or new-connection) deadline until a first byte
//   DoReadHeader      header deadline, header limit
//   OnHeader          build the Request, route it (Engine::Prepare)
//   Dispatch          run the chain on the worker pool, or inline on the strand
//                     (inline routes get their body read first: DoPrefetch)
//   ReadBodySome      body reads asked for by the chain from its worker thread
//                     (ConnectionBody posts them here and waits; each read has
//                     the body deadline; "100 Continue" goes out before the
//                     first one when the client asked for it)
//   OnChainDone       upgrade, or discard an unread body (DoDiscard), then
//   DoWrite           the answer, one deadline per write
//   OnWritten         next request, or DoLingeringClose
// While the chain runs on a worker, the strand does nothing but the body reads
// that chain asks for, so the request fields are never touched by two threads
// at once.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/engine.h"
#include "http/segment_body.h"

namespace qv::http {

struct ServerState;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerState> state);
  ~Connection();

  // Start registers the connection with the server and begins reading.
  void Start();
  // NotifyShutdown asks the connection (from any thread) to close if it is idle
  // between requests; a busy one closes after its answer.
  void NotifyShutdown();
  // ForceClose closes the connection now (from any thread).
  void ForceClose();

  // ReadBodySome reads up to `n` body bytes into `buf` on the strand and calls
  // `done` with the count (0 at the end of the body) or an error.
  using ReadDone = std::function<void(boost::beast::error_code, size_t)>;
  void ReadBodySome(char* buf, size_t n, ReadDone done);
  // BodyDeclaredLength is the Content-Length (nullopt when chunked), fixed once
  // the header was read.
  std::optional<uint64_t> BodyDeclaredLength() const { return declared_length_; }
  boost::asio::any_io_executor Executor();

 private:
  enum class Phase { kIdle, kHeader, kBusy, kClosing, kUpgraded };

  void DoWaitForRequest();
  void OnFirstBytes(boost::beast::error_code ec, size_t n);
  void DoReadHeader();
  void OnHeader(boost::beast::error_code ec);
  void Dispatch();
  void DoPrefetch(uint64_t cap);
  void RunInline(std::string prefetched, bool truncated);
  void RunOnWorker();
  void OnChainDone(Engine::Outcome outcome);
  void DoDiscard(Response response, uint64_t discarded);
  void DoWrite(Response response);
  void DoWriteSome();
  void OnWritten();
  void DoUpgrade(WebSocketHandler handler);
  void AnswerAndClose(int status, std::string_view text);
  void DoLingeringClose();
  void DoLingerRead();
  void CloseNow();

  boost::beast::tcp_stream stream_;
  boost::asio::any_io_executor executor_;  // the strand; kept apart from the stream, which an
                                           // upgrade moves away
  boost::beast::flat_buffer buffer_;
  std::shared_ptr<ServerState> state_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body>> parser_;
  std::optional<boost::beast::http::response<SegmentBody>> response_;
  std::optional<boost::beast::http::response_serializer<SegmentBody>> serializer_;

  Phase phase_ = Phase::kIdle;
  bool first_request_ = true;
  bool keep_alive_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool head_ = false;
  std::optional<uint64_t> declared_length_;
  std::chrono::steady_clock::time_point header_deadline_;
  std::chrono::steady_clock::time_point linger_deadline_;
  Request request_;
  std::string peer_ip_;      // the connection's peer, "" when it could not be read
  uint16_t peer_port_ = 0;
  Engine::Prepared prepared_;
  uint64_t linger_bytes_ = 0;
  // The first failed body read (the client's end of stream, a time-out, a reset). The
  // connection cannot carry another request after it, and the socket is not read again:
  // a read after the end of stream has no readiness event left to wait for.
  boost::beast::error_code read_error_;
  std::string scratch_;  // prefetch, discard and linger reads
};

}  // namespace qv::http
