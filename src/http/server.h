// The HTTP/1.1 server: a listener, one Connection per accepted socket, a few I/O
// threads, each with its own io_context, and a bounded worker pool for the chains.
//
//   qv::http::Server server(engine, {.io_threads = 2, .worker_threads = 32});
//   if (auto ok = server.Start("127.0.0.1", 8080); !ok) Fatal("Failed to run server: " +
//   ok.error());
//   ...
//   if (!server.Shutdown(std::chrono::seconds(30))) log "HTTP server forced shutdown";
//
// Design note. The listener only accepts; each accepted socket gets a
// Connection on its own strand, kept alive by the shared_ptr that every pending
// completion handler holds (no registry owns it; the server keeps weak
// references only to find idle connections at shut-down). Per connection:
// wait for a request (idle time-out, or the header time-out for a new
// connection), read the header (header time-out counted from the first byte,
// 64 KiB limit -> 431), route it, run the chain on a worker (or inline), read
// the body only when the chain asks (each read under the body time-out; 100
// Continue sent then), discard what was left unread (or close), write the
// answer (each write under the write time-out), then the next request on the
// same connection: pipelined requests are answered in order because the next
// one is read only after the previous answer was written. Errors of the
// transport close the connection; malformed requests get 400 and a close.
// Closing sends FIN and drains what the client still sends for a short while,
// so an early answer (413) reaches a client that is still uploading.
//
// Shut-down: BeginShutdown closes the listening socket (new connections are
// refused), closes keep-alive connections waiting between requests, and marks
// busy ones to close after their answer. WaitForShutdown waits until every
// connection is gone. Upgraded WebSockets are no longer connections of the
// server: they are left to their owner. Stop closes everything, stops the
// I/O threads and joins the workers.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/engine.h"

namespace qv::http {

struct ServerOptions {
  int io_threads = 2;
  // worker_threads bounds the threads that run chains; the pool starts with
  // min_worker_threads, grows with the load up to the bound and gives back a
  // thread idle for worker_idle_timeout.
  int worker_threads = 32;
  int min_worker_threads = 1;
  std::chrono::milliseconds worker_idle_timeout{30'000};
  // max_queued_requests bounds the chains waiting for a worker; past it the
  // server answers 503 at once.
  size_t max_queued_requests = 1024;
  // header_timeout bounds reading a request header: from accepting for the
  // first request, from its first byte for later ones on the same connection.
  std::chrono::milliseconds header_timeout{10'000};
  // idle_timeout bounds the wait for the next request on a kept-alive
  // connection.
  std::chrono::milliseconds idle_timeout{120'000};
  // body_timeout bounds each read of a request body.
  std::chrono::milliseconds body_timeout{60'000};
  // write_timeout bounds each write of an answer (a large file is written in
  // many writes, each with its own deadline).
  std::chrono::milliseconds write_timeout{60'000};
  // linger_timeout bounds the draining of a closing connection.
  std::chrono::milliseconds linger_timeout{1'000};
  // header_limit bounds the request line and header fields in bytes.
  uint32_t header_limit = 64 * 1024;
  // max_connections bounds the open connections (upgraded ones excluded): a connection
  // accepted while that many are open is closed at once, unanswered. 0 means no bound.
  size_t max_connections = 0;
  // print_routes writes the route list to standard output at Start (the entry
  // sets it outside release mode).
  bool print_routes = false;
};

struct ServerState;
class Listener;
class WorkerPool;

class Server {
 public:
  // The engine must outlive the server and must not change while serving.
  Server(Engine& engine, ServerOptions options = {});
  // The destructor calls Stop.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Start binds `address`:`port` (port 0 picks a free port, see Port), starts
  // the threads and begins accepting. Fails without starting anything when
  // the engine has route errors or the address cannot be bound; the text
  // reads like "listen tcp 127.0.0.1:8080: bind: address already in use".
  // Call once.
  [[nodiscard]] std::expected<void, std::string> Start(std::string_view address, uint16_t port);

  // Port is the bound port once started.
  uint16_t Port() const { return port_; }

  // BeginShutdown stops accepting (the listening socket is closed when it
  // returns), closes idle kept-alive connections and makes the others close
  // after their current answer. Idempotent.
  void BeginShutdown();
  // WaitForShutdown waits until no connection is left or `deadline` passes;
  // true when none is left. Requests still running after the deadline go on.
  [[nodiscard]] bool WaitForShutdown(std::chrono::steady_clock::time_point deadline);
  // Shutdown is BeginShutdown then WaitForShutdown(now + timeout).
  [[nodiscard]] bool Shutdown(std::chrono::steady_clock::duration timeout);

  // Stop closes every connection, stops the I/O threads and joins the
  // workers (waiting for chains that are still running). WebSocket streams
  // handed to their owners become unusable: stop their owners first, or end
  // the process instead. Idempotent.
  void Stop();

  // Connections is the number of open connections (upgraded ones excluded).
  size_t Connections() const;

 private:
  void PrintRoutes() const;

  Engine& engine_;
  ServerOptions options_;
  // One io_context per I/O thread: a connection stays on the context it was accepted onto, so
  // the threads never contend for one scheduler.
  std::vector<std::unique_ptr<boost::asio::io_context>> iocs_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::unique_ptr<WorkerPool> pool_;
  std::shared_ptr<ServerState> state_;
  std::shared_ptr<Listener> listener_;
  std::vector<std::thread> io_threads_;
  uint16_t port_ = 0;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace qv::http
