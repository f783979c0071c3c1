// One connection's request/answer loop (see the design note in connection.h).
#include "http/connection.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <charconv>
#include <exception>
#include <future>

#include "http/http_date.h"
#include "http/second_text.h"
#include "http/server_state.h"
#include "http/websocket.h"
#include "http/worker_pool.h"
#include "logging/logger.h"

namespace qv::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

namespace {

// CurrentHTTPDate is the Date header's text for now.
const std::string& CurrentHTTPDate() {
  // Each thread has its own cache, so connections running on different threads need no lock here.
  // DoWrite copies the text into the answer at once, before a later call on the same thread can
  // change it.
  thread_local SecondText cache;
  return cache.For(std::chrono::system_clock::now(),
                   [](auto second) { return FormatHTTPDate(second); });
}

constexpr size_t kFirstRead = 4096;
constexpr size_t kScratch = 16 * 1024;
// DoPrefetch grows its buffer by at most this much per read, so memory follows the bytes that
// arrive and not the length the client announced.
constexpr size_t kPrefetchPiece = 64 * 1024;
// An unread body up to this size is read and dropped so the connection can
// be kept; a larger one closes the connection instead.
constexpr uint64_t kDiscardLimit = 256 * 1024;
// A closing connection drains at most this much of what the client still
// sends.
constexpr uint64_t kLingerLimit = 16 * 1024 * 1024;
constexpr std::string_view k100Continue = "HTTP/1.1 100 Continue\r\n\r\n";

std::optional<uint64_t> ParseLength(std::string_view v) {
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars stops at the first character that is not a digit, so "12x" yields 12 with p short
  // of the end. Requiring p at the end rejects that, and a value beyond 64 bits comes back as an
  // error in ec.
  if (ec != std::errc() || p != v.data() + v.size() || v.empty()) return std::nullopt;
  return n;
}

// ConnectionBody hands body reads from the chain's worker thread to the
// connection's strand and waits for each one.
class ConnectionBody : public BodySource {
 public:
  // The length is read through conn_ because s has been moved from by then; this relies on conn_
  // being declared before declared_. Keeping a copy lets the worker ask for the length without
  // going to the strand.
  explicit ConnectionBody(std::shared_ptr<Connection> s)
      : conn_(std::move(s)), declared_(conn_->BodyDeclaredLength()) {}

  // Blocks the calling thread until the strand has finished the read, which also keeps buf valid
  // for that long. It must not be called on the strand itself: the posted read could not run while
  // its own thread waits for it.
  std::expected<size_t, std::string> Read(char* buf, size_t n) override {
    using Result = std::pair<beast::error_code, size_t>;
    // ReadDone is a std::function, which needs a copyable callable. A promise can only be moved,
    // so the callback holds it through a shared_ptr.
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    net::post(conn_->Executor(), [s = conn_, buf, n, promise] {
      s->ReadBodySome(buf, n, [promise](beast::error_code ec, size_t got) {
        promise->set_value({ec, got});
      });
    });
    try {
      auto [ec, got] = future.get();
      if (ec) return std::unexpected(ec.message());
      return got;
    } catch (const std::future_error&) {
      return std::unexpected(std::string("connection closed"));
    }
  }

  std::optional<uint64_t> DeclaredLength() const override { return declared_; }

 private:
  std::shared_ptr<Connection> conn_;
  std::optional<uint64_t> declared_;
};

}  // namespace

Connection::Connection(tcp::socket socket, std::shared_ptr<ServerState> state)
    : stream_(std::move(socket)), executor_(stream_.get_executor()), state_(std::move(state)) {
  // The peer does not change for the life of the connection: looked up once.
  beast::error_code ec;
  auto ep = stream_.socket().remote_endpoint(ec);
  if (!ec) {
    auto addr = ep.address();
    // On a socket that accepts both IP versions an IPv4 peer appears as a mapped IPv6 address.
    // Unwrapping it gives peer_ip_ the plain dotted form.
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
      addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
    }
    peer_ip_ = addr.to_string();
    peer_port_ = ep.port();
  }
}

// Passes the raw pointer, since shared_from_this() cannot be used once the last owner is gone.
// After an upgrade DoUpgrade has already removed the connection, so Remove is then called a second
// time for the same pointer.
Connection::~Connection() { state_->Remove(this); }

net::any_io_executor Connection::Executor() { return executor_; }

void Connection::Start() {
  // shared_from_this() needs an existing shared_ptr owner, which is why registration happens here
  // and not in the constructor.
  state_->Add(shared_from_this());
  // For the first request this one deadline covers both the wait for the first byte and the whole
  // header. With a header_timeout of 10 s, a first byte after 8 s leaves 2 s for the rest.
  header_deadline_ = std::chrono::steady_clock::now() + state_->options.header_timeout;
  net::dispatch(executor_, [self = shared_from_this()] { self->DoWaitForRequest(); });
}

void Connection::NotifyShutdown() {
  net::post(executor_, [self = shared_from_this()] {
    // phase_ and first_request_ belong to the strand, so they are tested inside the posted handler
    // and not by the calling thread. A connection still waiting for its first request is left
    // open; it is bounded by its header deadline.
    if (self->phase_ == Phase::kIdle && !self->first_request_) self->CloseNow();
  });
}

void Connection::ForceClose() {
  net::post(executor_, [self = shared_from_this()] { self->CloseNow(); });
}

// ---- Reading a request ------------------------------------------------------

void Connection::DoWaitForRequest() {
  phase_ = Phase::kIdle;
  // Catches a shutdown that began after OnChainDone had decided to keep the connection. A first
  // request is still served, and its answer then closes the connection.
  if (!first_request_ && state_->shutting_down) return DoLingeringClose();
  // A client may send its next request before reading the last answer, and those bytes are already
  // in buffer_. Waiting on the socket for them could last until the idle deadline, so they are
  // parsed at once and the header clock starts now.
  if (buffer_.size() > 0) {
    if (!first_request_) {
      header_deadline_ = std::chrono::steady_clock::now() + state_->options.header_timeout;
    }
    return DoReadHeader();
  }
  if (first_request_) {
    stream_.expires_at(header_deadline_);
  } else {
    stream_.expires_after(state_->options.idle_timeout);
  }
  stream_.async_read_some(
      buffer_.prepare(kFirstRead),
      [self = shared_from_this()](beast::error_code ec, size_t n) { self->OnFirstBytes(ec, n); });
}

void Connection::OnFirstBytes(beast::error_code ec, size_t n) {
  if (ec) return CloseNow();
  buffer_.commit(n);
  if (!first_request_) {
    // For later requests the header clock starts at the first byte, so idle time between requests
    // does not count against it.
    header_deadline_ = std::chrono::steady_clock::now() + state_->options.header_timeout;
  }
  DoReadHeader();
}

void Connection::DoReadHeader() {
  phase_ = Phase::kHeader;
  // A parser handles a single message, so each request gets a new one. buffer_ is kept, as it may
  // already hold the start of this request.
  parser_.emplace();
  parser_->header_limit(state_->options.header_limit);
  parser_->body_limit(boost::none);  // the engine holds bodies to the route's limit
  stream_.expires_at(header_deadline_);
  bhttp::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
}

void Connection::OnHeader(beast::error_code ec) {
  if (ec) {
    // This error has the same category as the parse errors below, so it must be tested first or it
    // would be answered with 400.
    if (ec == bhttp::error::header_limit) {
      return AnswerAndClose(431, "431 Request Header Fields Too Large");
    }
    // Beast's HTTP errors share one category, which tells them apart from socket errors. The two
    // excluded codes belong to it as well, but mean that the stream ended and not that the text
    // was malformed.
    bool parse_error =
        ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
    if (parse_error) return AnswerAndClose(400, "400 Bad Request");
    return CloseNow();  // end of stream, time-out, reset
  }
  const auto& h = parser_->get();
  request_ = Request{};
  request_.method = std::string(h.method_string());
  request_.target = std::string(h.target());
  request_.version = h.version();
  for (const auto& field : h) {
    request_.headers.Add(std::string(field.name_string()), std::string(field.value()));
  }
  request_.remote_ip = peer_ip_;
  request_.remote_port = peer_port_;

  auto hosts = request_.headers.Values("Host");
  // version() is 11 for HTTP/1.1 and 10 for HTTP/1.0. An HTTP/1.0 request may leave Host out, but
  // a repeated Host is refused for both.
  if (hosts.size() > 1 || (request_.version >= 11 && hosts.empty())) {
    return AnswerAndClose(400, "400 Bad Request: missing or repeated Host header");
  }
  // A transfer coding other than a final "chunked" leaves the body's length unknown: what
  // follows the head could be read as another request, so the connection ends here.
  if (!request_.headers.Values("Transfer-Encoding").empty() && !parser_->chunked()) {
    return AnswerAndClose(400, "400 Bad Request: unsupported Transfer-Encoding");
  }
  expect_continue_ = false;
  continue_sent_ = false;
  if (auto expect = request_.headers.Get("Expect")) {
    if (request_.version >= 11 && EqualFold(*expect, "100-continue")) {
      expect_continue_ = true;
    } else {
      return AnswerAndClose(417, "417 Expectation Failed");
    }
  }
  // A parser that is done right after the header means there is no body, hence a known length of
  // 0. With neither that nor a Content-Length the body is chunked, and the length stays empty.
  if (parser_->is_done()) {
    declared_length_ = 0;
  } else if (auto cl = parser_->content_length()) {
    declared_length_ = *cl;
  } else {
    declared_length_.reset();
  }
  head_ = request_.method == "HEAD";
  // Runs before any body byte is read, because its result decides where the chain runs and how
  // much body Dispatch may prefetch.
  prepared_ = state_->engine.Prepare(request_);
  if (!prepared_.target) return AnswerAndClose(400, "400 Bad Request");
  Dispatch();
}

// ---- Running the chain ------------------------------------------------------

void Connection::Dispatch() {
  phase_ = Phase::kBusy;
  stream_.expires_never();  // the chain's own time is not the client's
  if (prepared_.run_inline) {
    // A prefetched body is held in memory, so the memory setting bounds it as well as the route: a
    // route limit of 1 MiB with 32 MiB of memory gives a cap of 1 MiB.
    uint64_t cap = std::min<uint64_t>(prepared_.body_limit,
                                      static_cast<uint64_t>(state_->engine.MaxMultipartMemory()));
    if (parser_->is_done() || (declared_length_ && *declared_length_ > cap)) {
      return RunInline(std::string(), false);
    }
    scratch_.clear();
    return DoPrefetch(cap);
  }
  // The captured self keeps the connection alive while the task waits and runs. Until RunOnWorker
  // posts its result, the strand must leave request_ and prepared_ alone.
  if (!state_->pool.Submit([self = shared_from_this()] { self->RunOnWorker(); })) {
    AnswerAndClose(503, "503 Service Unavailable");
  }
}

void Connection::DoPrefetch(uint64_t cap) {
  // More than cap bytes are enough to know the body is too large, so reading stops there. The flag
  // tells the chain's body source whether part of the body was left unread.
  if (parser_->is_done() || scratch_.size() > cap) {
    return RunInline(std::move(scratch_), !parser_->is_done());
  }
  size_t old = scratch_.size();
  // Asks for up to one byte more than the cap, so that an oversized body shows itself. With cap
  // 100 and nothing read yet, want is 101. The subtraction cannot wrap, as old is at most cap
  // after the test above.
  size_t want = static_cast<size_t>(std::min<uint64_t>(kPrefetchPiece, cap + 1 - old));
  scratch_.resize(old + want);
  // The read writes straight into scratch_, so nothing may resize it until the callback runs. The
  // callback then cuts off the part that was not filled.
  ReadBodySome(scratch_.data() + old, want,
               [self = shared_from_this(), old, cap](beast::error_code ec, size_t got) {
                 self->scratch_.resize(old + got);
                 // The chain still runs after a failed read, on the bytes received so far and with
                 // the body marked as truncated.
                 if (ec) return self->RunInline(std::move(self->scratch_), true);
                 if (got == 0) return self->RunInline(std::move(self->scratch_), false);
                 self->DoPrefetch(cap);
               });
}

// Runs the chain on the strand itself, which is why the body has to be in memory already: a
// ConnectionBody would wait for the strand that this call occupies. The string is held by value
// and outlives the body source built on it.
void Connection::RunInline(std::string prefetched, bool truncated) {
  StringBodySource body(prefetched, declared_length_, truncated);
  Engine::Outcome out = state_->engine.Serve(request_, std::move(prepared_), body);
  OnChainDone(std::move(out));
}

void Connection::RunOnWorker() {
  auto self = shared_from_this();
  ConnectionBody body(self);
  Engine::Outcome out = state_->engine.Serve(request_, std::move(prepared_), body);
  // The result goes back to the strand because OnChainDone uses parser_, phase_ and the stream.
  // The lambda is mutable so that the outcome can be moved out of it.
  net::post(executor_,
            [self, out = std::move(out)]() mutable { self->OnChainDone(std::move(out)); });
}

// Must run on the strand, with one read at a time, since the parser's body points at the caller's
// buffer until done is called. done may be called before this function returns.
void Connection::ReadBodySome(char* buf, size_t n, ReadDone done) {
  if (!parser_ || parser_->is_done() || phase_ == Phase::kUpgraded) return done({}, 0);
  if (read_error_) return done(read_error_, 0);
  // Sent only when someone first asks for body bytes. The flag is set before the write, so the
  // second call made from its handler goes on to the read instead of sending the line again.
  if (expect_continue_ && !continue_sent_) {
    continue_sent_ = true;
    stream_.expires_after(state_->options.write_timeout);
    net::async_write(stream_, net::buffer(k100Continue.data(), k100Continue.size()),
                     [self = shared_from_this(), buf, n, done](beast::error_code ec, size_t) {
                       if (ec) return done(ec, 0);
                       self->ReadBodySome(buf, n, done);
                     });
    return;
  }
  auto& body = parser_->get().body();
  body.data = buf;
  body.size = n;
  body.more = true;
  stream_.expires_after(state_->options.body_timeout);
  bhttp::async_read_some(stream_, buffer_, *parser_,
                         [self = shared_from_this(), buf, n, done](beast::error_code ec, size_t) {
                           // need_buffer only says that the caller's buffer is full. The parser
                           // lowers b.size by what it wrote, so n = 100 with 30 left means 70
                           // bytes arrived.
                           if (ec == bhttp::error::need_buffer) ec = {};
                           auto& b = self->parser_->get().body();
                           size_t got = n - b.size;
                           b.data = nullptr;
                           b.size = 0;
                           if (ec) self->read_error_ = ec;
                           // Bytes that came before an error are delivered first; the error waits
                           // in read_error_ and is returned by the next call.
                           if (got > 0) return done({}, got);
                           if (ec) return done(ec, 0);
                           if (self->parser_->is_done()) return done({}, 0);
                           // A read may consume only chunk framing and yield no body bytes.
                           // Reporting 0 would look like the end of the body, so it reads again.
                           self->ReadBodySome(buf, n, done);
                         });
}

// ---- Answering --------------------------------------------------------------

void Connection::OnChainDone(Engine::Outcome outcome) {
  // A forced close during the chain leaves phase_ at kClosing, and a closed stream must not be
  // handed to a WebSocket handler.
  if (outcome.upgrade && phase_ != Phase::kClosing) return DoUpgrade(std::move(outcome.upgrade));
  Response r = std::move(outcome.response);
  // Three sides can end the connection: the client through its version and Connection header, the
  // chain through close, and the server through a shutdown.
  keep_alive_ = parser_->get().keep_alive() && !r.close && !state_->shutting_down;
  if (!parser_->is_done()) {
    // The client was never told to send a body it announced with
    // "Expect: 100-continue"; it may or may not send it, so the connection
    // cannot be reused.
    if (expect_continue_ && !continue_sent_) keep_alive_ = false;
    // The rest of the body has to leave the stream before the next request can be parsed. When the
    // connection closes anyway, the lingering close drains it instead.
    if (keep_alive_) return DoDiscard(std::move(r), 0);
  }
  DoWrite(std::move(r));
}

void Connection::DoDiscard(Response response, uint64_t discarded) {
  if (parser_->is_done()) return DoWrite(std::move(response));
  // Reads are at most 16 KiB, so sixteen full ones reach exactly 256 KiB and are still allowed;
  // the seventeenth passes the limit and gives up on reuse.
  if (discarded > kDiscardLimit) {
    keep_alive_ = false;
    return DoWrite(std::move(response));
  }
  scratch_.resize(kScratch);
  ReadBodySome(
      scratch_.data(), scratch_.size(),
      [self = shared_from_this(), response, discarded](beast::error_code ec, size_t got) mutable {
        if (ec) {
          self->keep_alive_ = false;
          return self->DoWrite(std::move(response));
        }
        self->DoDiscard(std::move(response), discarded + got);
      });
}

void Connection::DoWrite(Response r) {
  // The answer and its serializer are members because the write spans several asynchronous steps.
  // The serializer refers to the message, which must therefore stay in place until OnWritten.
  response_.emplace();
  auto& m = *response_;
  m.version(request_.version >= 11 ? 11 : 10);
  m.result(static_cast<unsigned>(r.status));
  std::string_view reason = StatusText(r.status);
  m.reason(reason.empty() ? std::string_view("Status") : reason);
  std::optional<uint64_t> explicit_length;
  for (const auto& [k, v] : r.headers.Entries()) {
    if (EqualFold(k, "Content-Length")) {
      // The chain's length is set aside and not copied, since the length sent must match the body
      // sent. It is used for HEAD alone, where no body follows to contradict it.
      explicit_length = ParseLength(v);
      continue;
    }
    // Framing and connection reuse are decided here, so the chain's own values for these headers
    // are dropped.
    if (EqualFold(k, "Transfer-Encoding") || EqualFold(k, "Connection")) continue;
    // insert keeps repeated names as separate fields, which several Set-Cookie headers need; set
    // would keep just the last.
    m.insert(k, v);
  }
  if (!r.headers.Has("Date")) {
    m.set(bhttp::field::date, CurrentHTTPDate());
  }
  if (!BodyAllowed(r.status)) {
    // No body and no length for 1xx, 204 and 304.
  } else if (head_) {
    m.content_length(explicit_length.value_or(SegmentBody::size(r.body)));
  } else {
    m.content_length(SegmentBody::size(r.body));
    m.body() = std::move(r.body);
  }
  // Depends on the version set above: HTTP/1.1 announces only a close, HTTP/1.0 only a keep-alive.
  m.keep_alive(keep_alive_);
  serializer_.emplace(m);
  DoWriteSome();
}

void Connection::DoWriteSome() {
  // Renewed for each partial write, so a large answer may take as long as it needs while the
  // client keeps reading; a stall of write_timeout ends it.
  stream_.expires_after(state_->options.write_timeout);
  bhttp::async_write_some(stream_, *serializer_,
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                            if (ec) return self->CloseNow();
                            if (!self->serializer_->is_done()) return self->DoWriteSome();
                            self->OnWritten();
                          });
}

void Connection::OnWritten() {
  // The serializer refers to the response, so it goes first.
  serializer_.reset();
  response_.reset();
  if (!keep_alive_) return DoLingeringClose();
  parser_.reset();
  request_ = Request{};
  first_request_ = false;
  DoWaitForRequest();
}

void Connection::AnswerAndClose(int status, std::string_view text) {
  // Ends a request that no chain will answer. The phase leaves kIdle or kHeader so that
  // NotifyShutdown does not cut the answer off.
  phase_ = Phase::kBusy;
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.body.emplace_back(std::string(text));
  keep_alive_ = false;
  head_ = false;
  DoWrite(std::move(r));
}

void Connection::DoUpgrade(WebSocketHandler handler) {
  // From here stream_ is moved away, and this phase turns CloseNow, DoLingeringClose and
  // ReadBodySome into no-ops so that they do not touch it.
  phase_ = Phase::kUpgraded;
  // The WebSocket stream brings its own time-outs, and a deadline left on the TCP stream would
  // interfere with them.
  stream_.expires_never();
  auto ws = std::make_shared<WebSocketStream>(std::move(stream_));
  beast::websocket::stream_base::timeout t{};
  t.handshake_timeout = state_->options.write_timeout;
  // An open WebSocket may stay silent for any length of time; just the handshake has a deadline.
  t.idle_timeout = beast::websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws->set_option(t);
  ws->set_option(beast::websocket::stream_base::decorator(
      [](beast::websocket::response_type& res) { res.erase(bhttp::field::server); }));
  // The handler holds ws and self, which keep the stream and the parsed request alive until the
  // handshake ends. If it fails, dropping both closes the socket.
  ws->async_accept(parser_->get(), [self = shared_from_this(), ws,
                                    handler = std::move(handler)](beast::error_code ec) {
    if (ec) {
      logging::Default().Debug("websocket handshake failed", {{"error", ec.message()}});
      return;
    }
    // From here on the connection belongs to the handler, not the server.
    self->state_->Remove(self.get());
    // An exception leaving a completion handler would travel out of the thread running the I/O
    // loop, so it is logged here instead.
    try {
      handler(std::move(*ws));
    } catch (const std::exception& e) {
      logging::Default().Error("websocket handler failed", {{"error", e.what()}});
    } catch (...) {
      logging::Default().Error("websocket handler failed", {{"error", "unknown exception"}});
    }
  });
}

// ---- Closing ----------------------------------------------------------------

void Connection::DoLingeringClose() {
  if (phase_ == Phase::kUpgraded) return;
  phase_ = Phase::kClosing;
  beast::error_code ec;
  // Only the sending side is shut, so the client sees the end of the answer while its own data is
  // still read. Closing with unread data can make TCP send a reset, which may destroy the answer
  // before the client has read it.
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  // After a failed read there is nothing left to drain.
  if (ec || read_error_) return CloseNow();
  linger_deadline_ = std::chrono::steady_clock::now() + state_->options.linger_timeout;
  linger_bytes_ = 0;
  DoLingerRead();
}

void Connection::DoLingerRead() {
  // One fixed deadline for all the reads together, so a client that keeps sending cannot prolong
  // the close.
  stream_.expires_at(linger_deadline_);
  scratch_.resize(kScratch);
  stream_.async_read_some(net::buffer(scratch_),
                          [self = shared_from_this()](beast::error_code ec, size_t n) {
                            self->linger_bytes_ += n;
                            if (ec || self->linger_bytes_ > kLingerLimit) return self->CloseNow();
                            self->DoLingerRead();
                          });
}

void Connection::CloseNow() {
  if (phase_ == Phase::kUpgraded) return;
  phase_ = Phase::kClosing;
  beast::error_code ec;
  // The error is ignored, since shutdown also fails when the peer is already gone. close() cancels
  // pending operations, whose handlers then run with an error and release their references to the
  // connection.
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.close();
}

}  // namespace qv::http
