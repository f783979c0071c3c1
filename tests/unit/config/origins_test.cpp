// Tests for CORS origins: the manual list, interface addresses turned into
// origins, the IP-echo answer, and discovery against local fake echo servers
// (one that answers, one that never does, one that answers nonsense).
#include "config/origins.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "../test_support.h"
#include "logging/logger.h"

namespace qv::config {
namespace {

using namespace std::chrono_literals;

using qv::testing::LogCapture;

// FakeEcho listens on 127.0.0.1. With an answer it serves each connection that
// answer after reading the request head; without one it never accepts, so the
// client's connection completes in the backlog and then waits for ever.
class FakeEcho {
 public:
  // The port in addr stays 0, so the kernel picks a free one and getsockname reads it back; tests
  // can then run side by side without a fixed port. The thread starts last, in the body, when the
  // socket is listening and all members exist, including mu_ and request_, which are declared
  // after thread_.
  explicit FakeEcho(std::optional<std::string> body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (body_) thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: stop, join, then close. Closing first would leave Serve polling a
  // descriptor that is closed or already reused for something else.
  ~FakeEcho() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Serve writes request_ on its own thread, so it is copied out under the lock.
  std::string request() {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit brings an idle loop back to test stop_; without it the destructor could
      // wait for ever in join.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[1024];
      // The request may arrive in several pieces, so reading goes on until the blank line that
      // ends the head, or until the client closes or the read fails.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      {
        // Stored before the answer is sent, so a client that has its answer can rely on request()
        // returning the matching head.
        std::lock_guard lock(mu_);
        request_ = req;
      }
      std::string res = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                        std::to_string(body_->size()) + "\r\nConnection: close\r\n\r\n" + *body_;
      (void)!::write(c, res.data(), res.size());
      ::close(c);
    }
  }

  // nullopt means never answer, while "" means answer with an empty body; the discovery tests use
  // both.
  std::optional<std::string> body_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string request_;
};

const std::vector<std::string> kLocal = {"http://localhost", "https://localhost",
                                         "http://127.0.0.1", "https://127.0.0.1"};

// base is taken by value, so appending leaves kLocal and kSix unchanged.
std::vector<std::string> Plus(std::vector<std::string> base, std::vector<std::string> more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// A trailing comma gives an extra empty item and " , " gives two, but wholly empty input gives no
// items.
TEST(ConfigOriginsTest, ManualListKeepsEmptyItems) {
  struct Row {
    std::string in;
    std::vector<std::string> want;
  } rows[] = {
      {"", {}},
      {" http://a.example , https://b.example:8443 ",
       {"http://a.example", "https://b.example:8443"}},
      {"http://a.example,", {"http://a.example", ""}},
      {" , ", {"", ""}},
      {"*", {"*"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(parseCORSOrigins(r.in), r.want);
  }
}

TEST(ConfigOriginsTest, InterfaceAddressToOriginHost) {
  struct Row {
    std::string in;
    std::optional<std::string> want;
  } rows[] = {
      {"192.168.1.5", "192.168.1.5"},
      {"10.0.0.5/24", "10.0.0.5"},
      {"127.0.0.1", std::nullopt},
      {"127.1.2.3/8", std::nullopt},
      {"::1", std::nullopt},
      {"::1/128", std::nullopt},
      {"fe80::1%eth0/64", "[fe80::1]"},
      {"2001:DB8:0:0::5", "[2001:db8::5]"},
      {"::ffff:127.0.0.1", std::nullopt},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"not-an-address", std::nullopt},
      {"", std::nullopt},
      {"300.1.1.1", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(OriginHost(r.in), r.want);
  }
}

TEST(ConfigOriginsTest, BuildOriginsFromFixtureInterfaces) {
  struct Row {
    const char* name;
    std::vector<std::string> addrs;
    std::optional<std::string> public_host;
    std::vector<std::string> want;
  } rows[] = {
      {"one IPv4, no echo",
       {"127.0.0.1/8", "192.168.1.5/24", "::1/128"},
       std::nullopt,
       Plus(kLocal, {"http://192.168.1.5", "https://192.168.1.5"})},
      {"IPv6 in brackets",
       {"2001:db8::5/64", "fe80::1%eth0/64"},
       std::nullopt,
       Plus(kLocal, {"http://[2001:db8::5]", "https://[2001:db8::5]", "http://[fe80::1]",
                     "https://[fe80::1]"})},
      {"no repeats",
       {"10.0.0.5/24", "10.0.0.5/16"},
       "10.0.0.5",
       Plus(kLocal, {"http://10.0.0.5", "https://10.0.0.5"})},
      {"public address last",
       {},
       "203.0.113.7",
       Plus(kLocal, {"http://203.0.113.7", "https://203.0.113.7"})},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(BuildOrigins(r.addrs, r.public_host), r.want);
  }
}

// The answer comes from the network and turns into an allowed origin, so after trimming it must be
// one bare address and nothing else. A host name or an address with a path is refused.
TEST(ConfigOriginsTest, EchoBodyMustBeAnAddress) {
  struct Row {
    const char* name;
    std::string body;
    std::optional<std::string> want;
  } rows[] = {
      {"IPv4 with newline", "203.0.113.7\n", "203.0.113.7"},
      {"IPv6 with blanks", "  2001:db8::7 \r\n", "[2001:db8::7]"},
      {"empty", " \n", std::nullopt},
      {"HTML error page", "<html><body>502</body></html>", std::nullopt},
      {"host name", "evil.example", std::nullopt},
      {"two addresses", "1.2.3.4 5.6.7.8", std::nullopt},
      {"address with path", "1.2.3.4/evil", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = PublicIPFromBody(r.body);
    if (r.want) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *r.want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

DiscoverOptions Options(const std::string& url, std::chrono::milliseconds timeout = 5s) {
  DiscoverOptions o;
  o.echo_url = url;
  o.timeout = timeout;
  // A fixed list replaces the machine's real interfaces, so the expected origins are the same
  // everywhere. The loopback entry must add nothing.
  o.list_addresses = [] { return std::vector<std::string>{"127.0.0.1/8", "192.168.1.5/24"}; };
  return o;
}

// Built from kLocal during static initialisation, which runs in order of definition within a file,
// so this must stay below it.
const std::vector<std::string> kSix = Plus(kLocal, {"http://192.168.1.5", "https://192.168.1.5"});

TEST(ConfigOriginsTest, DiscoverAddsTheEchoedAddress) {
  FakeEcho echo("203.0.113.7\n");
  LogCapture logs;
  auto got = discoverOrigins(Options(echo.url()));
  EXPECT_EQ(got, Plus(kSix, {"http://203.0.113.7", "https://203.0.113.7"}));

  auto detected = logs.WithMsg("detected public IP");
  ASSERT_EQ(detected.size(), 1u);
  EXPECT_EQ(detected[0]["ip"], "203.0.113.7");
  auto configured = logs.WithMsg("CORS origins configured");
  ASSERT_EQ(configured.size(), 1u);
  // Four local origins, two for the interface and two for the echoed address.
  EXPECT_EQ(configured[0]["count"], 8);
  EXPECT_TRUE(logs.WithMsg("could not detect public IP").empty());

  std::string req = echo.request();
  EXPECT_TRUE(req.starts_with("GET / HTTP/1.1\r\n")) << req;
  EXPECT_NE(req.find("User-Agent: quorvelane/"), std::string::npos) << req;
}

TEST(ConfigOriginsTest, DiscoverReadsTheEchoAddressSetting) {
  FakeEcho echo("198.51.100.9");
  ::setenv("QV_PUBLIC_IP_URL", echo.url().c_str(), 1);
  LogCapture logs;
  // An empty echo_url makes discovery take the address from QV_PUBLIC_IP_URL; if that were not
  // read, this server's address would be missing from the result.
  auto got = discoverOrigins(Options(""));
  ::unsetenv("QV_PUBLIC_IP_URL");
  EXPECT_EQ(got, Plus(kSix, {"http://198.51.100.9", "https://198.51.100.9"}));
}

// Failure to learn the public address never costs the local origins: each row ends with the same
// six. An empty answer differs only in that it is not worth a warning.
TEST(ConfigOriginsTest, DiscoverWithoutAnEchoKeepsLocalOrigins) {
  FakeEcho silent(std::nullopt);
  FakeEcho nonsense("<html>captive portal</html>");
  FakeEcho empty("");
  // A port that was just free: the connection is refused.
  std::string refused;
  {
    // It lives only for this block. Its destructor closes the listening socket, and the saved
    // address then points to a port where nobody listens.
    FakeEcho gone(std::nullopt);
    refused = gone.url();
  }
  struct Row {
    const char* name;
    std::string url;
    bool warns;
  } rows[] = {
      {"never answers", silent.url(), true},
      {"answer is no address", nonsense.url(), true},
      {"connection refused", refused, true},
      {"empty answer", empty.url(), false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A new capture for each row, because the counts below are for one discovery run.
    LogCapture logs;
    // The short time-out keeps the silent case quick; the test asserts no timing.
    EXPECT_EQ(discoverOrigins(Options(r.url, 500ms)), kSix);
    auto warns = logs.WithMsg("could not detect public IP");
    ASSERT_EQ(warns.size(), r.warns ? 1u : 0u);
    if (r.warns) {
      EXPECT_EQ(warns[0]["level"], "WARN");
      EXPECT_FALSE(warns[0]["error"].get<std::string>().empty());
    }
    EXPECT_TRUE(logs.WithMsg("detected public IP").empty());
    auto configured = logs.WithMsg("CORS origins configured");
    ASSERT_EQ(configured.size(), 1u);
    EXPECT_EQ(configured[0]["count"], 6);
  }
}

// This one reads the machine's own interfaces, so it checks only what must hold on any host; with
// no usable address the loop checks nothing.
TEST(ConfigOriginsTest, RealInterfacesNeverYieldLoopbackOrigins) {
  for (const auto& addr : ListInterfaceAddresses()) {
    auto host = OriginHost(addr);
    if (!host) continue;
    EXPECT_NE(*host, "127.0.0.1");
    EXPECT_NE(*host, "[::1]");
  }
}

}  // namespace
}  // namespace qv::config
