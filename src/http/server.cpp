// Server start, shut-down and stop (see the design note in server.h).
#include "http/server.h"

#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <exception>

#include "http/listener.h"
#include "http/server_state.h"
#include "http/connection.h"
#include "http/worker_pool.h"
#include "logging/logger.h"

namespace qv::http {

namespace net = boost::asio;

// Runs the server's life cycle around a set of I/O contexts, a worker pool and state shared with
// the connections. Start checks the routes and address, builds pool, state and listener in that
// order, then launches one thread per context and begins accepting. Shutdown closes the listener
// and waits for the connections to disappear; Stop also forces them closed and joins the threads.
// started_ and stopped_ are plain flags that gate these steps, so the calls that change them must
// not run concurrently.
Server::Server(Engine& engine, ServerOptions options)
    : engine_(engine), options_(std::move(options)) {
  for (int i = 0; i < std::max(1, options_.io_threads); ++i) {
    iocs_.push_back(std::make_unique<net::io_context>(1));
  }
}

Server::~Server() { Stop(); }

std::expected<void, std::string> Server::Start(std::string_view address, uint16_t port) {
  if (started_) return std::unexpected(std::string("server already started"));
  if (!engine_.RouteErrors().empty()) {
    std::string all;
    for (const auto& e : engine_.RouteErrors()) all += (all.empty() ? "" : "; ") + e;
    return std::unexpected("route table: " + all);
  }
  boost::system::error_code ec;
  // An empty address means all IPv4 interfaces and leaves ec clear, so the check below passes.
  net::ip::address addr = address.empty() ? net::ip::address(net::ip::address_v4::any())
                                          : net::ip::make_address(std::string(address), ec);
  if (ec) {
    return std::unexpected("listen tcp " + std::string(address) + ":" + std::to_string(port) +
                           ": invalid address");
  }
  pool_ = std::make_unique<WorkerPool>(WorkerPoolOptions{
      .min_threads = static_cast<size_t>(std::max(1, options_.min_worker_threads)),
      .max_threads = static_cast<size_t>(std::max(1, options_.worker_threads)),
      .max_queue = options_.max_queued_requests,
      .idle_timeout = options_.worker_idle_timeout});
  state_ = std::make_shared<ServerState>(engine_, options_, *pool_);
  std::vector<net::io_context*> iocs;
  for (auto& ioc : iocs_) iocs.push_back(ioc.get());
  listener_ = std::make_shared<Listener>(std::move(iocs), state_);
  // Binding happens before any I/O thread exists, so a failure only has to undo the objects built
  // above. The state goes before the pool because it holds a reference to it.
  if (auto ok = listener_->Open(net::ip::tcp::endpoint(addr, port)); !ok) {
    listener_.reset();
    state_.reset();
    pool_->Stop();
    pool_.reset();
    return std::unexpected(ok.error());
  }
  port_ = listener_->Port();
  started_ = true;
  if (options_.print_routes) PrintRoutes();

  for (auto& ioc : iocs_) {
    // The guard keeps run() from returning while the context has nothing to do.
    work_.push_back(net::make_work_guard(*ioc));
    io_threads_.emplace_back([ioc = ioc.get()] {
      // An exception from a handler leaves run(), which may be called again without a restart, so
      // the loop logs it and resumes. A normal return means the context was stopped and ends the
      // thread.
      while (true) {
        try {
          ioc->run();
          return;
        } catch (const std::exception& e) {
          logging::Default().Error("I/O thread error", {{"error", e.what()}});
        } catch (...) {
          logging::Default().Error("I/O thread error", {{"error", "unknown exception"}});
        }
      }
    });
  }
  listener_->Run();
  return {};
}

void Server::PrintRoutes() const {
  std::string out;
  for (const auto& r : engine_.Routes()) {
    std::string method = r.method;
    // Pads to the length of "OPTIONS" so the paths line up; longer methods are left as they are.
    if (method.size() < 7) method.append(7 - method.size(), ' ');
    out += "[HTTP-debug] " + method + " " + r.path + " --> " + std::to_string(r.handlers) +
           " handlers\n";
  }
  std::string_view rest = out;
  // write may take only part of the text, so the remainder is offered again until it is gone or a
  // write fails.
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void Server::BeginShutdown() {
  if (!started_ || stopped_) return;
  // The exchange lets one caller close the listener; a repeated call still notifies the
  // connections present at that moment.
  bool was = state_->shutting_down.exchange(true);
  if (!was) listener_->Close();
  for (auto& s : state_->Snapshot()) s->NotifyShutdown();
}

bool Server::WaitForShutdown(std::chrono::steady_clock::time_point deadline) {
  if (!started_ || stopped_) return true;
  std::unique_lock lock(state_->mu);
  // Connections remove themselves in their destructor, so an empty map means the objects are gone.
  // At the deadline the result is whatever the condition says then.
  return state_->cv.wait_until(lock, deadline, [this] { return state_->connections.empty(); });
}

bool Server::Shutdown(std::chrono::steady_clock::duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  BeginShutdown();
  return WaitForShutdown(deadline);
}

size_t Server::Connections() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mu);
  return state_->connections.size();
}

void Server::Stop() {
  if (!started_ || stopped_) return;
  BeginShutdown();
  // Set after BeginShutdown, which returns at once when this flag is already true.
  stopped_ = true;
  for (auto& s : state_->Snapshot()) s->ForceClose();
  // Chains still running finish; their body reads fail now that the sockets
  // are closed.
  pool_->Stop();
  work_.clear();
  // The contexts are stopped only after the pool, so they keep running handlers while the last
  // chains finish.
  for (auto& ioc : iocs_) ioc->stop();
  for (auto& t : io_threads_) {
    if (t.joinable()) t.join();
  }
  io_threads_.clear();
  listener_.reset();
}

}  // namespace qv::http
