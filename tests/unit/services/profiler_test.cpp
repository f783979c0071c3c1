// Tests for the profiler listener: its endpoints over a real loopback
// connection, that it binds the loopback interface only, the profile duration
// and the thread dump's text.
#include "services/profiler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "../test_support.h"
#include "config/origins.h"
#include "logging/logger.h"

namespace qv::services {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

using qv::testing::LogCapture;

struct Answer {
  int status = 0;
  std::string content_type;
  std::string body;
};

// Get sends one request over a fresh connection and reads the answer.
Answer Get(uint16_t port, const std::string& target, http::verb method = http::verb::get) {
  // Each call has its own context and socket, so several threads may call this at once, as the CPU
  // profile test does.
  net::io_context io;
  tcp::socket socket(io);
  socket.connect({net::ip::make_address("127.0.0.1"), port});
  http::request<http::empty_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.keep_alive(false);
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // The limit is 64 MiB, as a profile can outgrow the parser's default limit for a body.
  parser.body_limit(64 << 20);
  parser.skip(method == http::verb::head);  // an answer to HEAD has no body
  // Without an error code argument this throws when the connection breaks off, and the long
  // profile's client depends on that.
  http::read(socket, buffer, parser);
  auto res = parser.release();
  return {static_cast<int>(res.result_int()), std::string(res[http::field::content_type]),
          res.body()};
}

std::unique_ptr<ProfilerServer> StartOnFreePort() {
  ProfilerOptions opts;
  // Port 0 lets the system pick a free port, so the tests do not depend on a fixed one; the real
  // number comes from the server's port().
  opts.port = 0;
  auto server = StartProfiler(opts);
  EXPECT_TRUE(server.has_value()) << (server ? "" : server.error());
  // A failed start is recorded above and returned as null, so callers check the pointer before
  // using it.
  return server ? std::move(*server) : nullptr;
}

TEST(ProfilerServerTest, ListensOnLoopbackAndLogsTheAddress) {
  LogCapture logs;
  auto server = StartOnFreePort();
  ASSERT_NE(server, nullptr);
  EXPECT_NE(server->port(), 0);
  EXPECT_EQ(server->addr(), "127.0.0.1:" + std::to_string(server->port()));
  auto lines = logs.WithMsg("profiler listening");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "INFO");
  EXPECT_EQ(lines[0]["addr"], server->addr());

  // No other interface address reaches it.
  for (const auto& addr : config::ListInterfaceAddresses()) {
    auto host = config::OriginHost(addr);
    // An IPv6 host starts with a bracket and is skipped.
    if (!host || host->starts_with("[")) continue;  // IPv4 only: the listener is IPv4
    SCOPED_TRACE(*host);
    net::io_context io;
    tcp::socket socket(io);
    beast::error_code ec;
    // The error code form turns a refused connection into a value to check; the throwing form
    // would end the test at the expected outcome.
    socket.connect({net::ip::make_address(*host), server->port()}, ec);
    EXPECT_TRUE(ec) << "connected through " << *host;
  }
}

TEST(ProfilerServerTest, RefusesNonLoopbackAddressesAndBusyPorts) {
  auto first = StartOnFreePort();
  ASSERT_NE(first, nullptr);
  struct Row {
    const char* name;
    std::string address;
    // The last row takes the port of the first listener, which stays open for the whole test and
    // so keeps it busy. The name localhost is refused because a literal address is required.
    uint16_t port;
  } rows[] = {
      {"any address", "0.0.0.0", 0},
      {"not an address", "localhost", 0},
      {"port in use", "127.0.0.1", first->port()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A new capture for each row keeps the count at the one error of that attempt.
    LogCapture logs;
    ProfilerOptions opts;
    opts.address = r.address;
    opts.port = r.port;
    auto got = StartProfiler(opts);
    ASSERT_FALSE(got.has_value());
    auto errors = logs.WithMsg("profiler listener failed");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["level"], "ERROR");
    EXPECT_EQ(errors[0]["error"], got.error());
  }
  // The failure ended only the second listener.
  EXPECT_EQ(Get(first->port(), "/debug/pprof/cmdline").status, 200);
}

TEST(ProfilerServerTest, Endpoints) {
  auto server = StartOnFreePort();
  ASSERT_NE(server, nullptr);
  // Listener and test share a process, so both read the same command line. The kernel ends each
  // argument with a zero byte, and the answer must not end with one.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  auto cmdline = Get(server->port(), "/debug/pprof/cmdline");
  EXPECT_EQ(cmdline.status, 200);
  EXPECT_EQ(cmdline.body, platform::CmdlineFromProc(raw));
  EXPECT_FALSE(cmdline.body.ends_with('\0'));

  auto index = Get(server->port(), "/debug/pprof/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.content_type, "text/html; charset=utf-8");
  // The links are relative and resolve correctly only from a page address with a trailing slash:
  // from /debug/pprof, "cmdline" would lead to /debug/cmdline. That is why the form without the
  // slash gets a redirect below.
  for (const char* link :
       {"href=\"cmdline\"", "href=\"heap\"", "href=\"threads\"", "href=\"profile?seconds=30\""}) {
    EXPECT_NE(index.body.find(link), std::string::npos) << link;
  }

  for (const char* target : {"/debug/pprof/threads", "/debug/pprof/goroutine?debug=2"}) {
    SCOPED_TRACE(target);
    auto threads = Get(server->port(), target);
    EXPECT_EQ(threads.status, 200);
    EXPECT_TRUE(threads.body.starts_with("threads: ")) << threads.body;
    // On Linux the main thread's id equals the process id, so the dump must hold an entry for it.
    // The newline in front ties the match to the start of a line.
    EXPECT_NE(threads.body.find("\nthread " + std::to_string(::getpid()) + " ["),
              std::string::npos);
  }

  auto heap = Get(server->port(), "/debug/pprof/heap");
  EXPECT_EQ(heap.status, 200);
  EXPECT_EQ(heap.content_type, "application/octet-stream");

  // Paths must match in full, so an extra segment after cmdline gives 404. HEAD is refused like
  // POST, and 61 seconds is one past the longest profile allowed.
  struct Row {
    std::string target;
    http::verb method;
    int want;
  } rows[] = {
      {"/", http::verb::get, 404},
      {"/debug/pprof/nope", http::verb::get, 404},
      {"/debug/pprof/cmdline/x", http::verb::get, 404},
      {"/metrics", http::verb::get, 404},
      {"/debug/pprof", http::verb::get, 301},
      {"/debug/pprof/cmdline", http::verb::post, 405},
      {"/debug/pprof/profile?seconds=61", http::verb::get, 400},
      {"/debug/pprof/trace", http::verb::get, 501},
      {"/debug/pprof/cmdline", http::verb::head, 405},
      {"http://127.0.0.1/debug/pprof/cmdline", http::verb::get, 400},  // not a path
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(Get(server->port(), r.target, r.method).status, r.want);
  }
}

TEST(ProfilerServerTest, MalformedRequestGetsBadRequest) {
  auto server = StartOnFreePort();
  ASSERT_NE(server, nullptr);
  net::io_context io;
  tcp::socket socket(io);
  socket.connect({net::ip::make_address("127.0.0.1"), server->port()});
  // The blank line ends the header, so the listener has no more input to wait for and must answer
  // with a status instead of just closing.
  std::string junk = "NOT HTTP AT ALL\r\n\r\n";
  net::write(socket, net::buffer(junk));
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  beast::error_code ec;
  http::read(socket, buffer, res, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.result_int(), 400u);

  // A body past the listener's limit is refused before the route is looked at.
  tcp::socket big(io);
  big.connect({net::ip::make_address("127.0.0.1"), server->port()});
  // Apart from its size the request is in order: the path exists, the method is allowed and the
  // length matches the 5000 bytes sent. A 400 can therefore come only from the limit.
  std::string request =
      "GET /debug/pprof/cmdline HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5000\r\n\r\n" +
      std::string(5000, 'x');
  net::write(big, net::buffer(request));
  beast::flat_buffer big_buffer;
  http::response<http::string_body> big_res;
  http::read(big, big_buffer, big_res, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(big_res.result_int(), 400u);
  // The listener still serves.
  EXPECT_EQ(Get(server->port(), "/debug/pprof/cmdline").status, 200);
}

TEST(ProfilerServerTest, CpuProfileOneAtATimeAndReleasedOnStop) {
  auto server = StartOnFreePort();
  ASSERT_NE(server, nullptr);
  // The client thread gets a copy of the port, so it never touches the server object while that is
  // being stopped.
  const uint16_t port = server->port();
  // A long profile that Stop cuts short; its client sees the connection end.
  // Should one of the probes below hold the profiler when it arrives, it is
  // refused and asks again.
  std::atomic<bool> stopped{false};
  // The client asks again only after a 409. Another status means that its profile ran to the end,
  // and an exception that the connection was cut; both end the thread.
  std::thread long_client([port, &stopped] {
    while (!stopped) {
      try {
        if (Get(port, "/debug/pprof/profile?seconds=30").status != 409) return;
      } catch (const std::exception&) {
        return;  // the listener stopped while the profile ran
      }
    }
  });
  // Probes run one at a time, so a refusal means the long profile runs.
  int status = 0;
  // A probe that wins the profiler holds it for a second and comes back with another status; the
  // pause then gives the long client time to get in. A 409 ends the loop, since only the long
  // profile can be in the way.
  for (int i = 0; i < 200 && status != 409; ++i) {
    status = Get(port, "/debug/pprof/profile?seconds=1").status;
    if (status != 409) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status, 409);
  // The flag is set before the stop, so a client that was just refused leaves its loop instead of
  // asking once more.
  stopped = true;
  server->Stop();
  // The thread has to be joined before its object goes out of scope, or the program would be
  // terminated.
  long_client.join();

  // Stopping released the process-wide profiler: a new listener can profile.
  auto next = StartOnFreePort();
  ASSERT_NE(next, nullptr);
  auto profile = Get(next->port(), "/debug/pprof/profile?seconds=1");
  EXPECT_EQ(profile.status, 200);
  EXPECT_EQ(profile.content_type, "application/octet-stream");
  EXPECT_FALSE(profile.body.empty());
}

TEST(ProfilerParseTest, ProfileSeconds) {
  struct Row {
    // An empty optional stands for a request without the parameter, which is treated like an empty
    // text.
    std::optional<std::string_view> in;
    std::optional<int> want;  // nullopt: refused
  } rows[] = {
      {std::nullopt, 30},
      {"", 30},
      {"abc", 30},
      {"0", 30},
      {"-5", 30},
      {"5", 5},
      {"+7", 7},
      {"60", 60},
      {"61", std::nullopt},
      {"99999999999999999999", 30},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in ? std::string(*r.in) : "<missing>");
    // The arguments after the text are the default, 30, and the limit, 60, which itself is still
    // accepted.
    auto got = ProfileSeconds(r.in, 30, 60);
    if (r.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *r.want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

TEST(ProfilerParseTest, ThreadDumpText) {
  using platform::TaskInfo;
  using platform::TaskStat;
  // The threads of the fixture tree in the self-process reader's test, as it reads them.
  const std::vector<TaskInfo> threads = {
      {TaskStat{7, "main", 'S', 3, 4}, "main", "", std::nullopt},
      {TaskStat{12, "worker one", 'D', 3, 4}, "worker one", "io_schedule",
       std::vector<std::string>{"[<0>] io_schedule+0x42/0x70", "[<0>] do_read+0x1/0x2"}},
  };
  // The first thread has no wait location and no stack, so it gets its header line alone. The
  // second has both, which adds the "waiting in" line and one indented line for each stack frame.
  EXPECT_EQ(ThreadDump(threads),
            "threads: 2\n"
            "\nthread 7 [main] state S (sleeping) utime=3 stime=4\n"
            "\nthread 12 [worker one] state D (disk sleep) utime=3 stime=4\n"
            "  waiting in io_schedule\n"
            "  kernel stack:\n"
            "    [<0>] io_schedule+0x42/0x70\n"
            "    [<0>] do_read+0x1/0x2\n");
  // With no threads the count line still appears, without the blank line that comes before each
  // thread.
  EXPECT_EQ(ThreadDump({}), "threads: 0\n");

  struct Row {
    char state;
    const char* want;
  } rows[] = {{'R', "running"}, {'S', "sleeping"}, {'D', "disk sleep"},
              {'Z', "zombie"},  {'T', "stopped"},  {'t', "tracing stop"},
              {'X', "dead"},    {'I', "idle"},     {'?', "unknown"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.state);
    // Only the state changes from row to row, and the search covers the letter together with its
    // word, so a right word beside a wrong letter fails.
    const std::string dump = ThreadDump({{TaskStat{1, "x", r.state, 0, 0}, "x", "", std::nullopt}});
    EXPECT_NE(dump.find(std::string("state ") + r.state + " (" + r.want + ")"), std::string::npos)
        << dump;
  }
}

}  // namespace
}  // namespace qv::services
