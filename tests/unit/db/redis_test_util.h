// Shared pieces of the Redis client and session store tests: a real redis-server started on a
// free port in a temporary directory (no persistence) for the life of an object, a capture of
// the log text, a timer for calls that must not hang, and the fixture that starts a server per
// test.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../test_support.h"
#include "db/redis_client.h"
#include "logging/logger.h"

extern char** environ;

namespace qv::db::testing {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// A bound no healthy call comes near; only a hang would pass it.
constexpr auto kGenerous = 5s;

inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// RedisServer runs /usr/bin/redis-server in a temporary directory for the life of the object.
class RedisServer {
 public:
  explicit RedisServer(std::string password = "") : password_(std::move(password)) {
    char tmpl[] = "/tmp/qv-redis-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) Start(FreePort());
  }
  ~RedisServer() {
    Kill();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  bool Running() const { return pid_ > 0; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Restart kills the server and starts a fresh one on the same port.
  void Restart() {
    Kill();
    Start(port_);
  }
  void Pause() { ::kill(pid_, SIGSTOP); }
  void Resume() { ::kill(pid_, SIGCONT); }

  RedisOptions Options(std::string password) const {
    RedisOptions o;
    o.addr = Addr();
    o.password = std::move(password);
    return o;
  }
  RedisOptions Options() const { return Options(password_); }

 private:
  void Start(int port) {
    port_ = port;
    std::vector<std::string> args = {"/usr/bin/redis-server",
                                     "--port",
                                     std::to_string(port_),
                                     "--bind",
                                     "127.0.0.1",
                                     "--save",
                                     "",
                                     "--appendonly",
                                     "no",
                                     "--dir",
                                     dir_,
                                     "--logfile",
                                     dir_ + "/redis.log"};
    if (!password_.empty()) {
      args.push_back("--requirepass");
      args.push_back(password_);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return;
    pid_ = pid;
    // Ready once it answers (NOAUTH counts as an answer).
    RedisOptions probe = Options(password_);
    probe.min_idle = 0;
    for (int i = 0; i < 200; ++i) {
      RedisClient c(probe);
      auto r = c.Ping(200ms);
      if (r || r.error().find("NOAUTH") != std::string::npos) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) break;  // port taken: try another
      std::this_thread::sleep_for(25ms);
    }
    Kill();
  }

  std::string password_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Logs collects the records written while it lives, in the text form.
class Logs : public qv::testing::LogCapture {
 public:
  Logs() : LogCapture(/*json=*/false) {}
};

template <typename F>
auto Timed(F&& f, Steady::duration& took) {
  auto start = Steady::now();
  auto result = f();
  took = Steady::now() - start;
  return result;
}

class DbRedisTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Running()) << "redis-server did not start"; }

  std::shared_ptr<RedisClient> Client() { return std::make_shared<RedisClient>(server_.Options()); }

  RedisServer server_;
};

}  // namespace qv::db::testing
