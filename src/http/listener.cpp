// Accept loop.
#include "http/listener.h"

#include <boost/asio/post.hpp>
#include <future>

#include "http/server_state.h"
#include "http/connection.h"
#include "logging/logger.h"

namespace qv::http {

namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

namespace {

// Only an ASCII capital in first place changes, so "Address already in use" fits after the colon
// as "address already in use".
std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string EndpointText(const tcp::endpoint& ep) {
  std::string addr = ep.address().to_string();
  if (ep.address().is_v6()) addr = "[" + addr + "]";
  return addr + ":" + std::to_string(ep.port());
}

}  // namespace

// iocs_ is declared before strand_, so it is already filled when front() picks the context that
// runs the accept loop and the retry timer.
Listener::Listener(std::vector<net::io_context*> iocs, std::shared_ptr<ServerState> state)
    : iocs_(std::move(iocs)),
      strand_(net::make_strand(*iocs_.front())),
      acceptor_(strand_),
      retry_(strand_),
      state_(std::move(state)) {}

std::expected<void, std::string> Listener::Open(const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  // ec is captured by reference, so the text describes whichever step has just failed.
  auto fail = [&](std::string_view op) {
    return std::unexpected("listen tcp " + EndpointText(endpoint) + ": " + std::string(op) + ": " +
                           LowerFirst(ec.message()));
  };
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) return fail("socket");
  // This has to come before bind, the call it influences; it lets a restarted server take a port
  // whose old connections are still winding down.
  acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
  acceptor_.bind(endpoint, ec);
  if (ec) return fail("bind");
  acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return {};
}

uint16_t Listener::Port() const {
  boost::system::error_code ec;
  auto ep = acceptor_.local_endpoint(ec);
  // With port 0 given to Open this is the port the system chose; a socket that is not open yields
  // 0.
  return ec ? 0 : ep.port();
}

void Listener::Run() {
  net::post(strand_, [self = shared_from_this()] { self->DoAccept(); });
}

void Listener::Close() {
  std::promise<void> done;
  auto future = done.get_future();
  // The handler refers to the local promise, so Close has to stay in this frame until the handler
  // has run. Waiting on the thread that should run it would block forever.
  net::post(strand_, [self = shared_from_this(), &done] {
    // Set before the cancellations because an accept or timer completion may already be queued
    // with success; OnAccept and DoAccept check the flag and stop there.
    self->closed_ = true;
    boost::system::error_code ec;
    self->retry_.cancel();
    self->acceptor_.close(ec);
    done.set_value();
  });
  future.wait();
}

void Listener::DoAccept() {
  if (closed_) return;
  // With three contexts the targets run 0, 1, 2, 0. Each connection gets a strand of its own on
  // its target, while OnAccept still runs on the listener's strand.
  net::io_context& target = *iocs_[next_ioc_++ % iocs_.size()];
  acceptor_.async_accept(
      net::make_strand(target),
      [self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
        self->OnAccept(ec, std::move(socket));
      });
}

void Listener::OnAccept(boost::system::error_code ec, tcp::socket socket) {
  if (closed_ || ec == net::error::operation_aborted) return;
  if (ec) {
    logging::Default().Warn("accept failed", {{"error", ec.message()}});
    // A lasting error such as exhausted descriptors would fail again at once, so retrying without
    // the pause would spin and flood the log.
    retry_.expires_after(std::chrono::milliseconds(100));
    retry_.async_wait([self = shared_from_this()](boost::system::error_code wait_ec) {
      if (!wait_ec) self->DoAccept();
    });
    return;
  }
  // A bound of 0 means no limit. At the bound the client is accepted and closed, and the loop goes
  // on.
  const size_t bound = state_->options.max_connections;
  if (bound > 0 && state_->Count() >= bound) {
    boost::system::error_code ignored;
    socket.close(ignored);
    return DoAccept();
  }
  boost::system::error_code opt_ec;
  // Turns off Nagle's algorithm so that small writes are not held back; a failure here does not
  // cost the connection.
  socket.set_option(tcp::no_delay(true), opt_ec);
  std::make_shared<Connection>(std::move(socket), state_)->Start();
  DoAccept();
}

}  // namespace qv::http
