// The listening socket: accepts connections and starts a Connection for each
// (or closes them at once while the server's connection bound is reached),
// nothing more.
//
// Design note: the acceptor runs on its own strand; Close is posted there and
// waited for, so when it returns no connection is accepted any more. A failed
// accept (for example too many open files) is logged and retried after a
// short pause instead of ending the server.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <vector>
#include <expected>
#include <memory>
#include <string>

namespace qv::http {

struct ServerState;

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Listener accepts on the first of `iocs` and spreads the connections over all of them in
  // turn. `iocs` must not be empty.
  Listener(std::vector<boost::asio::io_context*> iocs, std::shared_ptr<ServerState> state);

  // Open binds and listens on `endpoint`. The error text reads like
  // "listen tcp 127.0.0.1:8080: bind: address already in use".
  [[nodiscard]] std::expected<void, std::string> Open(
      const boost::asio::ip::tcp::endpoint& endpoint);
  // Port is the bound port.
  uint16_t Port() const;
  // Run begins accepting (needs the I/O threads to be running).
  void Run();
  // Close stops accepting and closes the socket; blocks until done. Must not
  // be called from an I/O thread.
  void Close();

 private:
  void DoAccept();
  void OnAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);

  std::vector<boost::asio::io_context*> iocs_;
  size_t next_ioc_ = 0;  // on the strand
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  std::shared_ptr<ServerState> state_;
  bool closed_ = false;
};

}  // namespace qv::http
