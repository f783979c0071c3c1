// The server over real sockets on 127.0.0.1: keep-alive and pipelining,
// body limits, 100-continue, crash recovery, slow clients, graceful
// shut-down, the connection bound, busy ports, streaming uploads, file ranges
// and WebSockets.
#include "http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include "../test_support.h"
#include "../wait_for.h"
#include "http/recovery.h"
#include "http/websocket.h"

namespace qv::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

using TestResponse = bhttp::response<bhttp::string_body>;

// TestClient is a blocking client whose every operation is bounded by a
// 10-second deadline, so a misbehaving server fails a test instead of
// hanging it.
class TestClient {
 public:
  // Connects through the asynchronous call because the deadline of a Beast tcp_stream does not act
  // on blocking ones. A failed connect does not throw; it only leaves connected() false.
  explicit TestClient(uint16_t port) {
    stream_.expires_after(10s);
    beast::error_code ec;
    stream_.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port),
                          [&](beast::error_code e) { ec = e; });
    Run();
    connected_ = !ec;
  }
  bool connected() const { return connected_; }

  // The bytes are borrowed, not copied. That is enough because Run returns only once the write has
  // completed or failed, so a temporary passed by the caller lives long enough. A write error is
  // dropped here and shows up in the next read.
  void Send(std::string_view raw) {
    stream_.expires_after(10s);
    net::async_write(stream_, net::buffer(raw.data(), raw.size()),
                     [](beast::error_code, size_t) {});
    Run();
  }

  // Read returns the next answer, or nullopt when the connection failed.
  std::optional<TestResponse> Read() {
    bhttp::response_parser<bhttp::string_body> parser;
    // Lifts the parser's own size limit, so that a large answer is not mistaken for a broken
    // connection.
    parser.body_limit(boost::none);
    beast::error_code ec;
    stream_.expires_after(10s);
    // Bytes read past the end of this answer stay in `buf_`, where the next Read finds them.
    // Pipelined answers depend on this, since several can arrive in one segment.
    bhttp::async_read(stream_, buf_, parser, [&](beast::error_code e, size_t) { ec = e; });
    Run();
    if (ec) return std::nullopt;
    return parser.release();
  }

  // Exchange sends `raw` while reading the answer, for requests whose answer
  // may come before the whole request was sent. Write errors are ignored.
  std::optional<TestResponse> Exchange(std::string raw) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    beast::error_code read_ec;
    // One deadline covers both operations below, the whole upload and the answer together.
    stream_.expires_after(10s);
    net::async_write(stream_, net::buffer(raw), [](beast::error_code, size_t) {});
    // Started before Run, so the read and the write progress side by side. Writing first and
    // reading afterwards could stall or lose an answer that the server sends before it has taken
    // in the whole body.
    bhttp::async_read(stream_, buf_, parser, [&](beast::error_code e, size_t) { read_ec = e; });
    Run();
    if (read_ec) return std::nullopt;
    return parser.release();
  }

  // ReadExactly returns the next `n` bytes as they arrive (for interim
  // answers such as "100 Continue").
  std::string ReadExactly(size_t n) {
    std::string out;
    // Bytes left over from an earlier read count first. With n = 25 and 10 bytes buffered, the
    // socket is asked for at most 15, so nothing past the n bytes is taken from it.
    while (buf_.size() < n) {
      beast::error_code ec;
      stream_.expires_after(10s);
      stream_.async_read_some(buf_.prepare(n - buf_.size()), [&](beast::error_code e, size_t got) {
        ec = e;
        buf_.commit(got);
      });
      Run();
      // The result is then shorter than `n`, and empty when nothing was buffered; callers use that
      // to notice the end.
      if (ec) break;
    }
    size_t take = std::min(n, buf_.size());
    out = beast::buffers_to_string(beast::buffers_prefix(take, buf_.data()));
    buf_.consume(take);
    return out;
  }

  // PeerClosed waits until the server closes the connection (true) or
  // 10 seconds pass (false). Data that arrives meanwhile is dropped.
  bool PeerClosed() {
    char scratch[4096];
    while (true) {
      beast::error_code ec;
      // Renewed for each read, so the 10 seconds count from the last data received and not from
      // the call.
      stream_.expires_after(10s);
      stream_.async_read_some(net::buffer(scratch), [&](beast::error_code e, size_t) { ec = e; });
      Run();
      if (ec == beast::error::timeout) return false;
      // An orderly end of stream and a reset both count as closed; only the time-out above means
      // that the server held on.
      if (ec) return true;
    }
  }

 private:
  // Runs the operations started by the caller until none is left. A context that ran out of work
  // stays stopped, so without restart() the second call would return at once with nothing done.
  // The completion handlers write to the caller's locals by reference, which is valid only because
  // this call does not return before they have run.
  void Run() {
    ioc_.restart();
    ioc_.run();
  }

  // Declared before the stream, which is built on it and must be destroyed first.
  net::io_context ioc_;
  beast::tcp_stream stream_{ioc_};
  // Received bytes that no caller has consumed yet, shared by Read, Exchange and ReadExactly.
  // PeerClosed reads past it, straight from the socket.
  beast::flat_buffer buf_;
  bool connected_ = false;
};

// RawConnect opens a plain socket to the server; -1 when refused.
int RawConnect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // The descriptor now belongs to the caller, who has to close it.
  return fd;
}

// ClosedWithin polls `fd` for up to `ms` milliseconds: true when the peer
// closed (end of stream or reset).
bool ClosedWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  // A time-out (0) and a failed poll (-1) both count as still open.
  if (::poll(&p, 1, ms) <= 0) return false;
  char c;
  // Zero is the end of the stream and -1 a reset. When the peer sent data instead, one byte of it
  // is consumed and the answer is false.
  ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
  return n <= 0;
}

// `extra` holds whole header lines, each with its own CRLF, because only the blank line that ends
// the header is added after it.
std::string Get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

class HttpServerTest : public ::testing::Test {
 protected:
  // Stops the server while the engine and the log capture still exist.
  void TearDown() override { server_.reset(); }
  // Called after the routes are registered, since Start is also where a route error is reported. A
  // test that expects Start to fail builds its own Server, because this helper asserts success.
  void StartServer(ServerOptions o = {}) {
    o.print_routes = false;
    server_ = std::make_unique<Server>(engine_, o);
    // Port 0 lets the kernel choose a free port, so tests can run side by side; the real number is
    // known only after Start.
    auto ok = server_->Start("127.0.0.1", 0);
    ASSERT_TRUE(ok.has_value()) << ok.error();
    port_ = server_->Port();
  }

  qv::testing::LogCapture logs_;  // first: outlives the server, which logs while it stops
  Engine engine_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
};

TEST_F(HttpServerTest, KeepAliveAndPipelinedRequestsAnsweredInOrder) {
  engine_.GET("/slow", [](Context& c) {
    std::this_thread::sleep_for(200ms);  // later requests must still wait their turn
    c.String(200, "slow");
  });
  engine_.GET("/fast", [](Context& c) { c.String(200, "fast"); });
  engine_.POST("/echo", [](Context& c) {
    bool chunked = c.GetHeader("Transfer-Encoding") == "chunked";
    // Exactly one of the two framings applies: a chunked request has no declared length, any other
    // request to this route must have one.
    EXPECT_EQ(c.ContentLength().has_value(), !chunked);
    auto b = c.Body();
    if (b) c.String(200, "echo:" + std::string(*b));
  });
  StartServer();

  TestClient cl(port_);
  ASSERT_TRUE(cl.connected());
  // All four requests leave in one write, so the last three are waiting while /slow sleeps. The
  // final body comes in chunks of 2 and 1 bytes, "ab" and "c", and must reach the handler joined
  // as "abc".
  cl.Send(Get("/slow") + "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nxyz" +
          Get("/fast") +
          "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
          "2\r\nab\r\n1\r\nc\r\n0\r\n\r\n");
  const char* want[] = {"slow", "echo:xyz", "fast", "echo:abc"};
  for (const char* w : want) {
    auto r = cl.Read();
    ASSERT_TRUE(r.has_value()) << w;
    EXPECT_EQ(r->result_int(), 200);
    EXPECT_EQ(r->body(), w);
    EXPECT_TRUE(r->keep_alive());
  }
  // The same connection still serves.
  cl.Send(Get("/fast"));
  auto again = cl.Read();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->body(), "fast");
  // Five requests were answered, yet the server counts a single connection.
  EXPECT_EQ(server_->Connections(), 1u);
}

TEST_F(HttpServerTest, JSONBodyOverItsLimitGetsAClear413) {
  engine_.POST("/json", [](Context& c) {
    auto v = c.ShouldBindJSON();
    // The handler writes nothing when binding fails, so the 413 and its text are not its own work.
    if (!v) return;
    c.JSON(200, *v);
  });
  StartServer();
  // 2 << 20 is 2097152 letters; with brackets and quotes the body has 2097156 bytes, about twice
  // the limit of 1048576.
  const std::string big = "[\"" + std::string(2 << 20, 'a') + "\"]";

  {
    SCOPED_TRACE("declared length over the limit, whole body sent");
    TestClient cl(port_);
    auto r = cl.Exchange(
        "POST /json HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(big.size()) + "\r\n\r\n" + big);
    ASSERT_TRUE(r.has_value()) << "the answer must arrive, not a dropped connection";
    EXPECT_EQ(r->result_int(), 413);
    EXPECT_EQ(r->body(), "request body too large: the limit is 1048576 bytes");
    // The refused request also ends the connection, which is why each block here opens a new
    // client.
    EXPECT_FALSE(r->keep_alive());
  }
  {
    SCOPED_TRACE("chunked body that grows past the limit");
    TestClient cl(port_);
    std::string chunked = "POST /json HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Each chunk has 0x10000 = 65536 bytes. Sixteen of them reach exactly 1048576, so the limit is
    // first passed in the seventeenth of forty, and no header announces it beforehand.
    for (int i = 0; i < 40; ++i) chunked += "10000\r\n" + std::string(0x10000, 'b') + "\r\n";
    chunked += "0\r\n\r\n";
    auto r = cl.Exchange(chunked);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->result_int(), 413);
  }
  {
    SCOPED_TRACE("a small body on a new connection is fine");
    TestClient cl(port_);
    cl.Send("POST /json HTTP/1.1\r\nHost: t\r\nContent-Length: 7\r\n\r\n{\"a\":1}");
    auto r = cl.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->result_int(), 200);
    EXPECT_EQ(r->body(), "{\"a\":1}");
  }
}

TEST_F(HttpServerTest, ExceptionGives500AndTheNextRequestIsFine) {
  engine_.Use(Recovery());
  engine_.GET("/boom", [](Context&) { throw std::runtime_error("handler bug"); });
  engine_.GET("/ok", [](Context& c) { c.String(200, "ok"); });
  StartServer();
  TestClient cl(port_);
  // Both requests go out together on one connection, so the second answer shows that the exception
  // cost neither the connection nor the request queued behind it.
  cl.Send(Get("/boom") + Get("/ok"));
  auto boom = cl.Read();
  ASSERT_TRUE(boom.has_value());
  EXPECT_EQ(boom->result_int(), 500);
  auto ok = cl.Read();
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->result_int(), 200);
  EXPECT_EQ(ok->body(), "ok");
}

TEST_F(HttpServerTest, HeaderSentByteByByteIsCutOff) {
  engine_.GET("/", [](Context& c) { c.String(200, "never"); });
  ServerOptions o;
  o.header_timeout = 300ms;
  StartServer(o);
  int fd = RawConnect(port_);
  ASSERT_GE(fd, 0);
  // There is no closing CRLF, so the header never becomes complete, however many bytes arrive.
  std::string slow = "GET / HTTP/1.1\r\nHost: t\r\nX-Slow: " + std::string(400, 'a');
  bool closed = false;
  for (char ch : slow) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the test program.
    if (::send(fd, &ch, 1, MSG_NOSIGNAL) != 1) {
      closed = true;
      break;
    }
    // Also sets the pace: one byte per 25 ms, so the 400 letters alone take 10 seconds. The gaps
    // are far shorter than 300 ms, so a time-out restarted by each byte would never fire; only a
    // deadline over the whole header does.
    if (ClosedWithin(fd, 25)) {
      closed = true;
      break;
    }
  }
  ::close(fd);
  EXPECT_TRUE(closed) << "a header trickling in for 10 s outlived a 300 ms header time-out";
}

TEST_F(HttpServerTest, IdleKeepAliveConnectionIsClosed) {
  engine_.GET("/", [](Context& c) { c.String(200, "hi"); });
  ServerOptions o;
  o.idle_timeout = 200ms;
  StartServer(o);
  TestClient cl(port_);
  cl.Send(Get("/"));
  auto r = cl.Read();
  ASSERT_TRUE(r.has_value());
  // The answer still promises keep-alive, so the close that follows comes from the 200 ms idle
  // time-out and not from the request itself.
  EXPECT_TRUE(r->keep_alive());
  EXPECT_TRUE(cl.PeerClosed());
}

TEST_F(HttpServerTest, HeaderOverTheLimitGets431) {
  engine_.GET("/", [](Context& c) { c.String(200, "hi"); });
  ServerOptions o;
  o.header_limit = 4096;
  StartServer(o);
  TestClient cl(port_);
  // The 8000 letters alone are almost twice the 4096-byte limit set above.
  cl.Send(Get("/", "X-Big: " + std::string(8000, 'x') + "\r\n"));
  auto r = cl.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->result_int(), 431);
}

TEST_F(HttpServerTest, MalformedRequestsGet400) {
  // No route is registered, so a request that got past parsing could not be answered with 400 by a
  // handler.
  StartServer();
  const char* rows[] = {
      "GARBAGE\r\n\r\n", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",  // no Host
      // A body length that cannot be known: the rest must not be read as a second request.
      "POST /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nGET /a HTTP/1.1\r\n\r\n",
  };
  for (const char* raw : rows) {
    SCOPED_TRACE(raw);
    TestClient cl(port_);
    cl.Send(raw);
    auto r = cl.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->result_int(), 400);
    // After an error in the framing the server cannot tell where the next request would begin, so
    // the connection must end with the 400.
    EXPECT_TRUE(cl.PeerClosed());
  }
}

TEST_F(HttpServerTest, GracefulShutdownLetsARunningRequestFinish) {
  // The two promises fix the order without sleeps: `started` tells the test that the handler is
  // running, `release` lets the handler go on. A promise can be set only once, so the route may be
  // requested only once.
  std::promise<void> started;
  std::promise<void> release;
  // A shared_future can be copied, so the handler can hold its own copy by value.
  auto released = release.get_future().share();
  engine_.GET("/slow", [&, released](Context& c) {
    started.set_value();
    released.wait();  // running until the test has looked at the stopping server
    c.String(200, "finished");
  });
  engine_.GET("/quick", [](Context& c) { c.String(200, "quick"); });
  StartServer();

  TestClient idle(port_);  // a kept-alive connection between requests
  idle.Send(Get("/quick"));
  ASSERT_TRUE(idle.Read().has_value());

  std::optional<TestResponse> slow_answer;
  // The read blocks until the handler is released, so it needs a thread of its own while this one
  // shuts the server down. `slow_answer` is written there and may be read here only after the
  // join.
  std::thread slow_client([&] {
    TestClient cl(port_);
    cl.Send(Get("/slow"));
    slow_answer = cl.Read();
  });
  // Without this wait the shutdown could begin before the request arrived, and there would be no
  // running request to spare.
  started.get_future().wait();

  server_->BeginShutdown();
  EXPECT_EQ(RawConnect(port_), -1) << "new connections must be refused";
  EXPECT_TRUE(idle.PeerClosed()) << "idle keep-alive connections are closed";
  // A deadline of now makes this a mere look at the state: the handler is still blocked, so the
  // shutdown cannot be complete.
  EXPECT_FALSE(server_->WaitForShutdown(std::chrono::steady_clock::now()))
      << "the running request keeps its connection";
  release.set_value();
  EXPECT_TRUE(server_->WaitForShutdown(std::chrono::steady_clock::now() + 10s));
  slow_client.join();
  ASSERT_TRUE(slow_answer.has_value());
  EXPECT_EQ(slow_answer->result_int(), 200);
  EXPECT_EQ(slow_answer->body(), "finished");
  // The request itself did not ask for a close; the answer announces one because the server is
  // stopping.
  EXPECT_FALSE(slow_answer->keep_alive());
}

TEST_F(HttpServerTest, ShutdownReportsADeadlineMissed) {
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  engine_.GET("/stuck", [&, released](Context& c) {
    started.set_value();
    released.wait();
    c.String(200, "late");
  });
  StartServer();
  std::thread client([&] {
    TestClient cl(port_);
    cl.Send(Get("/stuck"));
    (void)cl.Read();
  });
  started.get_future().wait();
  // The handler is still blocked after 100 ms, so Shutdown has to report false.
  EXPECT_FALSE(server_->Shutdown(100ms));
  // Must come before the join: the client waits for an answer, and the handler cannot give one
  // while it is blocked.
  release.set_value();
  client.join();
}

// A client that ends its side of the connection in the middle of a body must
// get its answer and the close at once, not when the body deadline runs out:
// the end of stream is seen while the body is read ahead or drained, and the
// socket must not be waited on again after it.
TEST_F(HttpServerTest, BodyCutShortByTheClientsEndOfStream) {
  engine_.GET("/inline", [](Context& c) { c.String(200, "inline"); }).Inline();
  engine_.POST("/unread", [](Context& c) { c.String(200, "unread"); });
  engine_.POST("/read", [](Context& c) {
    auto b = c.Body();
    // The status tells whether the cut was noticed: a body that ended early must come out as an
    // error with 400, not as a short but valid body.
    c.String(b ? 200 : 400, b ? std::string(*b) : b.error().message);
  });
  ServerOptions o;
  o.body_timeout = 60s;  // far past the client's patience below
  StartServer(o);

  const std::string chunked = "Host: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    const char* status;
  } cases[] = {
      {"unfinished chunk header, inline route",
       "GET /inline HTTP/1.1\r\n" + chunked + "3AAAA;x=\"unterminated", "HTTP/1.1 200 "},
      {"chunk shorter than its size, inline route",
       "GET /inline HTTP/1.1\r\n" + chunked + "100\r\nabc", "HTTP/1.1 200 "},
      {"unfinished chunk header, body never read",
       "POST /unread HTTP/1.1\r\n" + chunked + "3AAAA;x=\"unterminated", "HTTP/1.1 200 "},
      {"length longer than the body, body never read",
       "POST /unread HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc", "HTTP/1.1 200 "},
      {"length longer than the body, body read",
       "POST /read HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc", "HTTP/1.1 400 "},
      {"unfinished chunk header, body read",
       "POST /read HTTP/1.1\r\n" + chunked + "3AAAA;x=\"unterminated", "HTTP/1.1 400 "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int fd = RawConnect(port_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, tc.bytes.data(), tc.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(tc.bytes.size()));
    ::shutdown(fd, SHUT_WR);
    std::string out;
    bool closed = false;
    // Collects everything until the server closes. Each wait lasts at most 10 seconds against a
    // body time-out of 60, so a server that sat out its body deadline would leave `closed` false.
    while (true) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) break;  // the server is still holding on
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    EXPECT_TRUE(closed) << out;
    // rfind with position 0 can match only at the start, so this checks the prefix of the first
    // answer.
    EXPECT_EQ(out.rfind(tc.status, 0), 0u) << out;
  }
}

TEST_F(HttpServerTest, ExpectContinue) {
  engine_.POST("/echo", [](Context& c) {
    auto b = c.Body();
    if (b) c.String(200, std::string(*b));
  });
  engine_.POST("/ignore", [](Context& c) { c.String(202, "not read"); });
  StartServer();
  {
    SCOPED_TRACE("interim answer, then the body");
    TestClient cl(port_);
    cl.Send("POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    // The status line has 21 characters and the two line ends add 4, hence 25. The body is held
    // back until these bytes are here, as a waiting client would do.
    EXPECT_EQ(cl.ReadExactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
    cl.Send("hello");
    auto r = cl.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body(), "hello");
    EXPECT_TRUE(r->keep_alive());
  }
  {
    SCOPED_TRACE("over the limit: 413 without 100");
    TestClient cl(port_);
    cl.Send(
        "POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5000000"
        "\r\n\r\n");
    auto r = cl.Read();
    ASSERT_TRUE(r.has_value());
    // An interim answer would have been read first, so finding 413 here also shows that no 100 was
    // sent.
    EXPECT_EQ(r->result_int(), 413);
  }
  {
    SCOPED_TRACE("body never asked for: no 100, connection closed after the answer");
    TestClient cl(port_);
    cl.Send(
        "POST /ignore HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    auto r = cl.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->result_int(), 202);
    // The five announced bytes were never sent. If the connection were kept, the server could not
    // tell a late body from the next request.
    EXPECT_FALSE(r->keep_alive());
  }
}

TEST_F(HttpServerTest, ConnectionsPastTheBoundAreClosedUnanswered) {
  engine_.GET("/", [](Context& c) { c.String(200, "hi"); });
  ServerOptions o;
  o.max_connections = 2;
  StartServer(o);
  // Two kept-alive connections, each answered once, fill the bound.
  auto a = std::make_unique<TestClient>(port_);
  TestClient b(port_);
  // A full exchange on each client makes sure that the server has counted both connections before
  // the third one arrives.
  for (TestClient* cl : {a.get(), &b}) {
    cl->Send(Get("/"));
    auto r = cl->Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body(), "hi");
  }
  TestClient refused(port_);
  ASSERT_TRUE(refused.connected());  // the kernel accepts; the server closes at once
  EXPECT_TRUE(refused.PeerClosed());
  EXPECT_EQ(server_->Connections(), 2u);

  // Once one goes, a new connection is served again.
  a.reset();
  // The server learns of the closed socket in its own time, so the count is polled rather than
  // read once.
  ASSERT_TRUE(qv::testing::WaitFor([&] { return server_->Connections() < 2; }));
  TestClient next(port_);
  next.Send(Get("/"));
  auto r = next.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body(), "hi");
}

TEST_F(HttpServerTest, BusyPortIsAnError) {
  StartServer();
  Engine other;
  // A separate Server, because the fixture's own must keep holding the port.
  Server second(other, {.print_routes = false});
  auto ok = second.Start("127.0.0.1", port_);
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error(),
            "listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind: address already in use");
}

TEST_F(HttpServerTest, RouteErrorsPreventStart) {
  engine_.GET("/x", [](Context&) {});
  // Registering the duplicate gives the test nothing to check at this point; the error surfaces
  // only in Start.
  engine_.GET("/x", [](Context&) {});
  Server s(engine_, {.print_routes = false});
  auto ok = s.Start("127.0.0.1", 0);
  ASSERT_FALSE(ok.has_value());
  EXPECT_NE(ok.error().find("already registered"), std::string::npos);
}

TEST_F(HttpServerTest, StreamedUploadWithoutLimitAndUnreadBodiesDiscarded) {
  engine_
      .PUT("/chunk",
           [](Context& c) {
             EXPECT_EQ(c.ContentLength(), uint64_t{5 * 1024 * 1024});
             uint64_t sum = 0;
             auto n = c.StreamBody([&](std::string_view piece) {
               // Every byte of the upload is 1, so the sum must equal the byte count. A count that
               // is right over altered bytes would still fail. The unsigned type keeps bytes above
               // 127 from being subtracted.
               for (unsigned char ch : piece) sum += ch;
               return true;
             });
             if (!n) return c.String(400, n.error().message);
             c.String(200, std::to_string(*n) + "/" + std::to_string(sum));
           })
      .BodyLimit(kNoBodyLimit);
  engine_.POST("/unread", [](Context& c) { c.String(200, "skipped"); });
  StartServer();

  TestClient cl(port_);
  const size_t size = 5 * 1024 * 1024;
  std::string body(size, '\x01');
  // 5 MiB, more than a default-limited route in these tests would take, so this passes only with
  // the limit lifted.
  auto r = cl.Exchange("PUT /chunk HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(size) +
                       "\r\n\r\n" + body);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body(), std::to_string(size) + "/" + std::to_string(size));

  // A small body the handler ignores is dropped and the connection kept.
  cl.Send("POST /unread HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nabcd" + Get("/nothing"));
  auto skipped = cl.Read();
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(skipped->body(), "skipped");
  EXPECT_TRUE(skipped->keep_alive());
  auto next = cl.Read();
  ASSERT_TRUE(next.has_value());
  // The 404 shows that /nothing was parsed as a request of its own. Had the unread "abcd" been
  // left in the stream, it would have become part of the request line.
  EXPECT_EQ(next->result_int(), 404);
}

TEST_F(HttpServerTest, InlineRouteAndHead) {
  engine_.GET("/health",
              [](Context& c) {
                c.JSON(200, nlohmann::ordered_json{{"ok", true}});
              })
      .Inline();
  engine_.HEAD("/health", [](Context& c) { c.JSON(200, nlohmann::ordered_json{{"ok", true}}); });
  engine_
      .POST("/inline-echo",
            [](Context& c) {
              auto b = c.Body();
              if (b) c.String(200, std::string(*b));
            })
      .Inline()
      .BodyLimit(8);
  StartServer();
  TestClient cl(port_);
  // The three answers come back on one connection, so the HEAD answer is checked between two that
  // have bodies.
  cl.Send(Get("/health") + "HEAD /health HTTP/1.1\r\nHost: t\r\n\r\n" +
          "POST /inline-echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc");
  auto r = cl.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body(), R"({"ok":true})");
  EXPECT_EQ((*r)[bhttp::field::content_type], "application/json; charset=utf-8");
  EXPECT_FALSE((*r)[bhttp::field::date].empty());
  // HEAD: the length a GET would get, and no body before the next answer.
  std::string raw_head;
  // Read would take the Content-Length of the HEAD answer at its word and wait for a body that
  // never comes. The header is therefore taken byte by byte up to its blank line, which leaves the
  // next answer untouched.
  while (raw_head.find("\r\n\r\n") == std::string::npos) {
    std::string b = cl.ReadExactly(1);
    // Nothing came, so the connection failed or timed out; without the break the loop would go on
    // forever.
    if (b.empty()) break;
    raw_head += b;
  }
  EXPECT_EQ(raw_head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw_head;
  // 11 is the length of {"ok":true}, the body that the GET above received.
  EXPECT_NE(raw_head.find("Content-Length: 11\r\n"), std::string::npos) << raw_head;
  // A body sent after the HEAD header would stand in front of this answer and spoil its parsing.
  auto echo = cl.Read();
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->body(), "abc");

  TestClient big(port_);
  // Nine bytes against this route's limit of 8; inline handling does not exempt a route from it.
  big.Send("POST /inline-echo HTTP/1.1\r\nHost: t\r\nContent-Length: 9\r\n\r\n123456789");
  auto over = big.Read();
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->result_int(), 413);
}

TEST_F(HttpServerTest, FileServingWithRanges) {
  qv::testing::TempDir tmp("http-serve");
  std::string data(100000, ' ');
  // The alphabet repeats every 26 bytes, so offset 26 is an "a" again and the range 26-51, which
  // includes both ends, is exactly one alphabet.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  const std::filesystem::path path = tmp.Write("data.bin", data);
  const std::filesystem::path dir = tmp.path();
  engine_.GET("/file", [&](Context& c) { c.File(path); });
  engine_.GET("/missing", [&](Context& c) { c.File(dir / "nope.bin"); });
  StartServer();

  TestClient cl(port_);
  // The third range starts at 200000, past the 100000 bytes of the file. All four requests share
  // one connection, so the refused range must not break the answer after it.
  cl.Send(Get("/file") + Get("/file", "Range: bytes=26-51\r\n") +
          Get("/file", "Range: bytes=200000-\r\n") + Get("/missing"));
  auto whole = cl.Read();
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->result_int(), 200);
  EXPECT_EQ(whole->body().size(), 100000u);
  EXPECT_EQ((*whole)[bhttp::field::accept_ranges], "bytes");
  auto part = cl.Read();
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->result_int(), 206);
  EXPECT_EQ(part->body(), "abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ((*part)[bhttp::field::content_range], "bytes 26-51/100000");
  auto unsatisfiable = cl.Read();
  ASSERT_TRUE(unsatisfiable.has_value());
  EXPECT_EQ(unsatisfiable->result_int(), 416);
  auto missing = cl.Read();
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->result_int(), 404);
  EXPECT_EQ(missing->body(), "404 page not found");
}

TEST_F(HttpServerTest, WebSocketUpgradeHandsTheStreamOver) {
  // Atomic because the middleware runs on a thread of the server while the test reads the flag on
  // its own.
  std::atomic<bool> middleware_ran{false};
  engine_.Use([&](Context& c) {
    middleware_ran = true;
    c.Next();
  });
  engine_.GET("/ws", [](Context& c) {
    auto ok = c.UpgradeWebSocket({}, [](WebSocketStream ws) {
      // The callback returns before the read completes, so the stream and its buffer move to the
      // heap and each completion handler holds a share. When the last handler is done the shares
      // go, and the stream with them.
      auto conn = std::make_shared<WebSocketStream>(std::move(ws));
      auto buf = std::make_shared<beast::flat_buffer>();
      conn->async_read(*buf, [conn, buf](beast::error_code ec, size_t) {
        if (ec) return;
        conn->text(true);
        std::string reply = "echo:" + beast::buffers_to_string(buf->data());
        // The write only borrows these bytes, so its handler keeps the string alive until it has
        // finished.
        auto text = std::make_shared<std::string>(std::move(reply));
        conn->async_write(net::buffer(*text), [conn, text](beast::error_code, size_t) {});
      });
    });
    EXPECT_TRUE(ok.has_value());
  });
  StartServer();

  net::io_context ioc;
  beast::websocket::stream<beast::tcp_stream> ws(ioc);
  beast::get_lowest_layer(ws).expires_after(10s);
  beast::get_lowest_layer(ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
  // The WebSocket layer has its own time-outs, set on the next line; the deadline of the TCP
  // stream is switched off so that the two do not interfere.
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(beast::websocket::stream_base::timeout::suggested(beast::role_type::client));
  ws.handshake("127.0.0.1:" + std::to_string(port_), "/ws");
  ws.write(net::buffer(std::string("hi")));
  beast::flat_buffer in;
  ws.read(in);
  EXPECT_EQ(beast::buffers_to_string(in.data()), "echo:hi");
  EXPECT_TRUE(middleware_ran);
  EXPECT_EQ(server_->Connections(), 0u) << "an upgraded connection is no longer the server's";
  beast::error_code ec;
  // The server side gives its stream up after one reply, so the closing handshake may fail. The
  // error goes into `ec`, which keeps the call from throwing, and is not checked.
  ws.close(beast::websocket::close_code::normal, ec);
}

}  // namespace
}  // namespace qv::http
