// The live log stream's connection: filter read, queue-driven writer, reader to the end.
#include "api/logs/log_stream.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "api/errors.h"
#include "api/middleware/auth_middleware.h"
#include "api/ws/messages.h"
#include "api/ws/origin.h"
#include "http/websocket.h"
#include "logging/logger.h"
#include "services/log_store.h"

namespace qv::api {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;

constexpr std::string_view kLogEntryType = "LOG_ENTRY";

class LogStream : public std::enable_shared_from_this<LogStream> {
 public:
  LogStream(http::WebSocketStream ws, services::LogAggregator& store, services::LogQueue queue,
            LogStreamOptions options)
      : ws_(std::move(ws)),
        store_(store),
        queue_(std::move(queue)),
        options_(options),
        filter_timer_(ws_.get_executor()),
        write_timer_(ws_.get_executor()) {}

  // A stream dropped without its end (its server's event loop went away) still gives its
  // subscription back.
  ~LogStream() {
    if (!finished_) store_.Unsubscribe(queue_);
  }

  // Start begins the filter read; on the strand.
  void Start() {
    ws_.read_message_max(options_.read_limit);
    ws_.auto_fragment(false);
    filter_timer_.expires_after(options_.filter_wait);
    filter_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->streaming_ || self->finished_) return;
      self->BeginStreaming();  // no filter in time: every line passes
    });
    DoRead();
  }

 private:
  void DoRead() {
    ws_.async_read(read_buffer_, [self = shared_from_this()](boost::system::error_code ec, size_t) {
      self->OnRead(ec);
    });
  }

  void OnRead(boost::system::error_code ec) {
    if (ec) return Finish();
    if (!streaming_) {
      auto body = nlohmann::ordered_json::parse(beast::buffers_to_string(read_buffer_.data()),
                                                nullptr, /*allow_exceptions=*/false);
      filter_ = services::LogFilter::FromJSON(body);
      filter_timer_.cancel();
      BeginStreaming();
    }
    // Later messages have no meaning: discarded.
    read_buffer_.consume(read_buffer_.size());
    if (!finished_) DoRead();
  }

  void BeginStreaming() {
    streaming_ = true;
    std::weak_ptr<LogStream> weak = weak_from_this();
    auto executor = ws_.get_executor();
    queue_->SetWaker([weak, executor] {
      net::post(executor, [weak] {
        if (auto self = weak.lock()) self->DoWrite();
      });
    });
  }

  void DoWrite() {
    if (finished_ || writing_) return;
    while (true) {
      std::optional<services::LogEntry> e = queue_->TryPop();
      if (!e) {
        if (queue_->Closed()) Finish();
        return;
      }
      if (!filter_.PassesStream(*e)) continue;
      in_flight_ = BuildWSMessage(kLogEntryType, e->ToJSON());
      break;
    }
    writing_ = true;
    const uint64_t gen = ++write_gen_;
    write_timer_.expires_after(options_.write_wait);
    write_timer_.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
      if (ec || gen != self->write_gen_ || !self->writing_) return;
      self->Finish();
    });
    ws_.text(true);
    ws_.async_write(net::buffer(*in_flight_),
                    [self = shared_from_this()](boost::system::error_code ec, size_t) {
                      self->writing_ = false;
                      self->in_flight_.reset();
                      ++self->write_gen_;
                      self->write_timer_.cancel();
                      if (ec) return self->Finish();
                      self->DoWrite();
                    });
  }

  // Finish unsubscribes and closes the connection, once; pending operations then fail.
  void Finish() {
    if (finished_) return;
    finished_ = true;
    store_.Unsubscribe(queue_);
    filter_timer_.cancel();
    write_timer_.cancel();
    auto& tcp = beast::get_lowest_layer(ws_);
    boost::system::error_code ignored;
    tcp.socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    tcp.close();
  }

  http::WebSocketStream ws_;
  services::LogAggregator& store_;
  const services::LogQueue queue_;
  const LogStreamOptions options_;
  net::steady_timer filter_timer_;
  net::steady_timer write_timer_;
  beast::flat_buffer read_buffer_;

  // Strand-only state.
  services::LogFilter filter_;
  bool streaming_ = false;
  bool writing_ = false;
  bool finished_ = false;
  uint64_t write_gen_ = 0;
  WSMessage in_flight_;
};

// PendingSubscription is the queue taken out for a connection that is being upgraded: handed to
// the stream once the connection is open, unsubscribed when the upgrade never completes (the
// last copy of the open callback goes without having run).
class PendingSubscription {
 public:
  PendingSubscription(services::LogAggregator& store, services::LogQueue queue)
      : store_(store), queue_(std::move(queue)) {}
  ~PendingSubscription() {
    if (queue_) store_.Unsubscribe(queue_);
  }
  PendingSubscription(const PendingSubscription&) = delete;
  PendingSubscription& operator=(const PendingSubscription&) = delete;
  services::LogQueue Take() { return std::move(queue_); }

 private:
  services::LogAggregator& store_;
  services::LogQueue queue_;
};

}  // namespace

http::HandlerFunc MakeHandleLogWebSocket(const Deps& deps, LogStreamOptions options) {
  return [store = deps.logs, options](http::Context& c) {
    if (store == nullptr) {
      return RespondError(c, ErrorKind::kServiceUnavailable, "Log aggregator not initialized");
    }
    if (!c.GetInt64(kUserIDKey)) return Unauthorized(c, "WebSocket requires authentication");
    // Subscribed before the upgrade answer goes out, so that no line the client could expect
    // after its handshake is missed; the lines of the filter wait stay queued.
    auto pending = std::make_shared<PendingSubscription>(*store, store->Subscribe());
    auto ok = c.UpgradeWebSocket(WebSocketUpgrader(), [store, options,
                                                       pending](http::WebSocketStream ws) {
      auto stream = std::make_shared<LogStream>(std::move(ws), *store, pending->Take(), options);
      stream->Start();
    });
    if (!ok) logging::Default().Error("log WebSocket upgrade error", {{"error", ok.error()}});
  };
}

}  // namespace qv::api
