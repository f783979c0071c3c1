// The hub over a real server on 127.0.0.1 with Beast WebSocket clients: tickets (single use,
// lifetime, client address), the origin check at the upgrade, identical bytes for every client,
// slow and silent clients dropped without slowing the others, what the browser sends, close
// codes and their log lines, and metrics collected only while somebody is connected.
#include "api/ws/hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../test_support.h"
#include "../../wait_for.h"
#include "api/middleware/auth_middleware.h"
#include "api/ws/handlers.h"
#include "api/ws/ticket.h"
#include "http/server.h"
#include "logging/logger.h"
#include "services/notifications.h"
#include "ws_test_client.h"

namespace qv::api {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

using qv::testing::LogCapture;
using qv::testing::WaitFor;

using namespace qv::api::testing;

// CountingSources are metrics and service sources that count their calls.
struct CountingSources {
  // Atomic, because the hub's loops raise the counters while the test reads them.
  std::atomic<int> metrics_calls{0};
  std::atomic<int> services_calls{0};

  void Install(HubOptions& o) {
    o.metrics_source = [this] {
      models::SystemMetrics m;
      // The running count doubles as the CPU value, so a pushed message tells which collection it
      // came from: cpu_usage 1 means the first.
      m.CPUUsage = ++metrics_calls;
      m.Uptime = "1h";
      return m;
    };
    o.services_source = [this] {
      ++services_calls;
      return services::ServiceStatusMap{{"nginx", {"running", "2h", "-", "systemd", "nginx"}}};
    };
  }
};

// With the three periods at 0 the loops stay off. Tests then call the Tick methods themselves and
// can count exactly what each call does.
HubOptions NoLoops() {
  HubOptions o;
  o.broadcast_period = o.metrics_period = o.services_period = 0ms;
  return o;
}

// Builds a notification with a fixed level. Tests tell messages apart by the id, which they look
// for in the received text.
services::Notification Note(int64_t id, std::string title = "Disk", std::string message = "full") {
  services::Notification n;
  n.ID = id;
  n.Level = "warning";
  n.Title = std::move(title);
  n.Message = std::move(message);
  return n;
}

// Puts hub, ticket store and routes behind a real server. A test normally calls StartServer, gets
// clients from Open, acts on the hub directly and checks what the clients read, how many the hub
// still holds and what was logged.
class ApiWsHubServerTest : public ::testing::Test {
 protected:
  // Options have to be complete before the call, because the hub takes them when it is created.
  // With start_hub false the server still accepts clients, but queued broadcasts are not
  // delivered.
  void StartServer(HubOptions options = NoLoops(), bool start_hub = true) {
    hub_ = Hub::Create(std::move(options));
    if (start_hub) hub_->Start();
    // StubAuth takes the user from the X-Test-User header. An upgrade request without that header
    // still reaches its handler, where the ticket decides.
    auto auth = engine_.Group("/api/v1/auth", {StubAuth});
    // Both routes get the same ticket store, otherwise a ticket issued by one could not be
    // redeemed at the other.
    const Deps deps{.hub = hub_, .tickets = &tickets_};
    auth.GET("/ws/ticket", MakeIssueWSTicket(deps));
    auth.GET("/ws", MakeHandleWebSocket(deps));
    http::ServerOptions so;
    so.print_routes = false;
    server_ = std::make_unique<http::Server>(engine_, so);
    // Port 0 lets the system pick a free port, so port_ can only be read after the start.
    auto ok = server_->Start("127.0.0.1", 0);
    ASSERT_TRUE(ok.has_value()) << ok.error();
    port_ = server_->Port();
  }

  // The hub stops first, while the server can still carry the close frames to the clients. Both
  // pointers are checked because StartServer may not have run or may have ended early.
  void TearDown() override {
    if (hub_) hub_->Stop();
    if (server_) server_->Stop();
    server_.reset();
    ::unsetenv("ALLOWED_CORS_ORIGIN");
  }

  // Ticket asks for a ticket as user `user` and returns it ("" on failure).
  std::string Ticket(const HeaderList& extra = {}, const std::string& user = "7") {
    HeaderList h = extra;
    h.emplace_back("X-Test-User", user);
    HttpAnswer a = HttpGet(port_, "/api/v1/auth/ws/ticket", h);
    EXPECT_EQ(a.status, 200) << a.body;
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    // Any unexpected answer gives an empty ticket, and the connection made with it is then refused
    // with a clear error.
    if (!j.is_object() || !j.contains("ticket") || !j["ticket"].is_string()) return "";
    return j["ticket"].get<std::string>();
  }

  static std::string WsPath(const std::string& ticket) {
    return "/api/v1/auth/ws?ticket=" + ticket;
  }

  // Open connects a new client with a fresh ticket and waits until the hub holds `want`
  // clients.
  std::unique_ptr<WsClient> Open(size_t want, int receive_buffer = 0,
                                 const std::string& user = "7") {
    auto c = std::make_unique<WsClient>();
    // The tests with a stalled client pass a small receive buffer, so that the server's writes to
    // it block early.
    auto a = c->Connect(port_, WsPath(Ticket({}, user)), {}, receive_buffer);
    EXPECT_EQ(a.status, 101) << a.body;
    // The 101 can reach the client before the hub has registered it, and a broadcast sent in
    // between would miss it. The count is compared exactly, so want includes the clients that are
    // already connected.
    EXPECT_TRUE(WaitFor([&] { return hub_->ClientCount() == want; }));
    return c;
  }

  static void ExpectError(const WsClient::Answer& a, int status, const std::string& code,
                          const std::string& message) {
    EXPECT_EQ(a.status, status) << a.body;
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    // Needed before the lookups below, because value() throws on anything but an object.
    ASSERT_TRUE(j.is_object()) << a.body;
    EXPECT_EQ(j.value("code", ""), code);
    EXPECT_EQ(j.value("message", ""), message);
  }

  LogCapture logs_;  // first: outlives everything that logs
  // Declared before the ticket store that uses it. Time moves only through Advance, so ticket
  // lifetimes are tested without waiting.
  base::FakeClock clock_;
  WSTicketStore tickets_{clock_};
  http::Engine engine_;
  std::shared_ptr<Hub> hub_;
  std::unique_ptr<http::Server> server_;
  uint16_t port_ = 0;
};

// ---- Tickets ----------------------------------------------------------------

TEST_F(ApiWsHubServerTest, TicketNeedsASignedInCaller) {
  StartServer();
  HttpAnswer anon = HttpGet(port_, "/api/v1/auth/ws/ticket", {});
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.body, R"({"code":"UNAUTHORIZED","message":"Unauthorized"})");

  HttpAnswer ok = HttpGet(port_, "/api/v1/auth/ws/ticket", {{"X-Test-User", "7"}});
  ASSERT_EQ(ok.status, 200);
  auto j = nlohmann::json::parse(ok.body);
  ASSERT_EQ(j.size(), 1u) << ok.body;
  const std::string t = j.at("ticket");
  // 32 hexadecimal digits carry 16 bytes.
  EXPECT_EQ(t.size(), 32u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(ApiWsHubServerTest, RefusedBeforeTheUpgrade) {
  StartServer();
  struct Row {
    const char* name;
    std::string target;
    int status;
    const char* code;
    const char* message;
  };
  // A missing and an empty ticket get the same code. The last one has the right length and
  // alphabet but was never issued, so it must fail in the store and not on its form.
  const Row rows[] = {
      {"no ticket", "/api/v1/auth/ws", 401, "WS_MISSING_TICKET", "Missing ticket"},
      {"empty ticket", "/api/v1/auth/ws?ticket=", 401, "WS_MISSING_TICKET", "Missing ticket"},
      {"never issued", WsPath("0123456789abcdef0123456789abcdef"), 401, "WS_INVALID_TICKET",
       "Invalid or expired ticket"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WsClient c;
    ExpectError(c.Connect(port_, row.target), row.status, row.code, row.message);
  }
  EXPECT_EQ(hub_->ClientCount(), 0u);
}

// The first connection is still open when the second tries, so the ticket is spent by the upgrade
// and not by the end of the connection.
TEST_F(ApiWsHubServerTest, TicketWorksOnce) {
  StartServer();
  const std::string t = Ticket();
  WsClient first;
  EXPECT_EQ(first.Connect(port_, WsPath(t)).status, 101);
  WsClient second;
  ExpectError(second.Connect(port_, WsPath(t)), 401, "WS_INVALID_TICKET",
              "Invalid or expired ticket");
}

TEST_F(ApiWsHubServerTest, TicketExpiresAfterThirtySeconds) {
  StartServer();
  const std::string old_ticket = Ticket();
  // 31 seconds are too many and the 29 below are not, which encloses the limit without testing the
  // exact boundary.
  clock_.Advance(31s);
  WsClient late;
  ExpectError(late.Connect(port_, WsPath(old_ticket)), 401, "WS_INVALID_TICKET",
              "Invalid or expired ticket");

  const std::string young = Ticket();
  clock_.Advance(29s);
  WsClient in_time;
  EXPECT_EQ(in_time.Connect(port_, WsPath(young)).status, 101);
}

TEST_F(ApiWsHubServerTest, TicketIsBoundToTheClientAddress) {
  StartServer();
  // The peer is loopback, so the forwarded address is the client's address.
  const HeaderList from_client = {{"X-Forwarded-For", "198.51.100.23"}};
  const std::string t = Ticket(from_client);

  // Sends no forwarded address, so it counts as coming from the loopback peer itself.
  WsClient elsewhere;
  ExpectError(elsewhere.Connect(port_, WsPath(t)), 403, "WS_IP_MISMATCH", "Ticket IP mismatch");
  auto warn = logs_.WithMsg("WS ticket IP mismatch");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].value("level", ""), "WARN");
  EXPECT_EQ(warn[0].value("issued_to", ""), "198.51.100.23");
  EXPECT_EQ(warn[0].value("used_from", ""), "127.0.0.1");

  // The failed attempt has used the ticket up: even the right address now gets 401 and not 403.
  WsClient right_place_too_late;
  ExpectError(right_place_too_late.Connect(port_, WsPath(t), from_client), 401, "WS_INVALID_TICKET",
              "Invalid or expired ticket");

  // A forged first entry does not change the address the proxy appended.
  const std::string t2 = Ticket(from_client);
  WsClient forged_prefix;
  EXPECT_EQ(
      forged_prefix.Connect(port_, WsPath(t2), {{"X-Forwarded-For", "10.9.9.9, 198.51.100.23"}})
          .status,
      101);
}

// ---- Origin -----------------------------------------------------------------

TEST_F(ApiWsHubServerTest, OriginIsCheckedAtTheUpgrade) {
  // Has to come before the table, because the "own host" row is built from the port.
  StartServer();
  struct Row {
    const char* name;
    std::optional<std::string> origin;
    std::optional<std::string> allowed;  // ALLOWED_CORS_ORIGIN
    int status;
    bool warning;
  };
  // A listed origin may stand anywhere in the comma-separated list, with a space before it. An
  // origin that does not parse is refused as well, but without the warning about a rejected
  // origin.
  const Row rows[] = {
      {"no origin", std::nullopt, std::nullopt, 101, false},
      {"own host", "http://127.0.0.1:" + std::to_string(port_), std::nullopt, 101, false},
      {"localhost on another port", "http://localhost:5173", std::nullopt, 101, false},
      {"unlisted", "https://evil.example", std::nullopt, 403, true},
      {"listed in the environment, read at each check", "https://app.example",
       "https://other.example, https://app.example", 101, false},
      {"not a URL", "http://[::1", std::nullopt, 403, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The counts below are per row, so lines from earlier rows have to go.
    logs_.Clear();
    if (row.allowed) {
      ::setenv("ALLOWED_CORS_ORIGIN", row.allowed->c_str(), 1);
    } else {
      ::unsetenv("ALLOWED_CORS_ORIGIN");
    }
    // Each row needs its own ticket, because a refused upgrade uses it up too.
    const std::string t = Ticket();
    HeaderList h;
    if (row.origin) h.emplace_back("Origin", *row.origin);
    WsClient c;
    auto a = c.Connect(port_, WsPath(t), h);
    EXPECT_EQ(a.status, row.status) << a.body;
    auto warn = logs_.WithMsg("WebSocket origin rejected");
    EXPECT_EQ(warn.size(), row.warning ? 1u : 0u);
    if (row.warning && !warn.empty()) {
      EXPECT_EQ(warn[0].value("origin", ""), *row.origin);
      EXPECT_EQ(warn[0].value("request_host", ""), "127.0.0.1:" + std::to_string(port_));
    }
    if (row.status == 403) {
      // This refusal is plain text, unlike the JSON errors about tickets.
      EXPECT_EQ(a.body, "Forbidden");
      EXPECT_EQ(logs_.WithMsg("WebSocket upgrade error").size(), 1u);
      // The ticket is redeemed before the origin is checked, so a second try without an Origin
      // header fails on the ticket.
      WsClient again;
      ExpectError(again.Connect(port_, WsPath(t)), 401, "WS_INVALID_TICKET",
                  "Invalid or expired ticket");
    }
  }
}

// ---- Broadcasts -------------------------------------------------------------

TEST_F(ApiWsHubServerTest, EveryClientGetsTheSameBytes) {
  StartServer();
  auto a = Open(1, 0, "7");
  auto b = Open(2, 0, "8");  // another user: messages carry no identity

  // The title and message hold characters that JSON writers may escape, so a difference in
  // escaping between the broadcast and the builder would show.
  const services::Notification n = Note(31, "Backup <done>", "ok & fine");
  hub_->BroadcastNotification(n);
  hub_->BroadcastMarketplaceUpdates({"jellyfin"});
  hub_->BroadcastActionQueued(4, "safe", "Veskari", "Restart nginx");
  const std::string want[] = {*BuildNotificationMessage(n),
                              *BuildMarketplaceUpdateMessage({"jellyfin"}),
                              *BuildActionQueuedMessage(4, "safe", "Veskari", "Restart nginx")};
  // Read in the order of the calls, so this also checks that the three kinds of message keep their
  // order.
  for (const std::string& w : want) {
    auto ma = a->Read();
    auto mb = b->Read();
    ASSERT_TRUE(ma && mb);
    EXPECT_EQ(*ma, w);
    EXPECT_EQ(*mb, *ma);
  }
}

// One client never reads, so its queue fills up, while the other reads after every broadcast and
// its queue stays short. The hub has to drop the first without holding up the second.
TEST_F(ApiWsHubServerTest, ClientWithAFullQueueIsDroppedOthersKeepReceiving) {
  HubOptions o = NoLoops();
  o.client.write_wait = 60s;  // only the full queue can drop it here
  StartServer(o);
  auto slow = Open(1, 4096);
  auto fast = Open(2);

  // 64 KiB per message fills the kernel buffers after few messages, so the rest piles up in the
  // client's queue.
  services::Notification n = Note(0, "big", std::string(64 * 1024, 'x'));
  int sent = 0;
  // Ends as soon as the hub drops a client. The bound of 5000 turns a missing drop into a failure
  // instead of an endless loop.
  while (hub_->ClientCount() == 2 && sent < 5000) {
    n.ID = ++sent;
    hub_->BroadcastNotification(n);
    auto m = fast->Read();
    ASSERT_TRUE(m.has_value()) << "the reading client must keep receiving, message " << sent;
    // The comma belongs to the search: without it, id 1 would also be found in a message with id
    // 10.
    ASSERT_NE(m->find("\"id\":" + std::to_string(sent) + ","), std::string::npos);
  }
  ASSERT_EQ(hub_->ClientCount(), 1u) << "the stalled client was never dropped";
  // The queue holds 256 and the kernel buffers some more: far fewer than were sent.
  EXPECT_GT(sent, 256);

  hub_->BroadcastNotification(Note(999'999));
  auto last = fast->Read();
  ASSERT_TRUE(last.has_value());
  EXPECT_NE(last->find("\"id\":999999"), std::string::npos);

  // The slow client gets what was already on its way, then the close frame.
  size_t got = slow->ReadUntilEnd();
  EXPECT_LT(got, static_cast<size_t>(sent));
  EXPECT_EQ(slow->Error(), websocket::error::closed) << slow->Error().message();
}

// Here the queue is too large to fill up, so the stalled client can go only because one write
// takes longer than 300 ms.
TEST_F(ApiWsHubServerTest, StalledWriteIsCutAtItsDeadline) {
  HubOptions o = NoLoops();
  o.client.write_wait = 300ms;
  o.client.send_capacity = 1'000'000;  // only the deadline can drop it here
  StartServer(o);
  auto slow = Open(1, 4096);
  auto fast = Open(2);

  services::Notification n = Note(0, "big", std::string(1 << 20, 'y'));
  int sent = 0;
  // The bound leaves enough time: messages 17 to 400 sleep 20 ms each, about 7.7 seconds in all,
  // against a deadline of 0.3.
  while (hub_->ClientCount() == 2 && sent < 400) {
    n.ID = ++sent;
    hub_->BroadcastNotification(n);
    ASSERT_TRUE(fast->Read().has_value()) << "message " << sent;
    // Once the stalled client's buffers are full, give its deadline time to pass.
    if (sent > 16) std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(hub_->ClientCount(), 1u);
  hub_->BroadcastNotification(Note(77));
  auto m = fast->Read();
  ASSERT_TRUE(m.has_value());
  EXPECT_NE(m->find("\"id\":77"), std::string::npos);
  slow->ReadUntilEnd();
  // Any error will do. A write cut in the middle leaves the stream unfit for a close frame, so a
  // clean close cannot be expected as in the full-queue test.
  EXPECT_TRUE(slow->Error()) << "the stalled connection must be closed";
}

// ---- What the browser sends -------------------------------------------------

TEST_F(ApiWsHubServerTest, ClientMessagesAreReadAndIgnored) {
  StartServer();
  auto c = Open(1);
  c->Write("hello");
  // Looks like one of the server's own messages, to show that the hub does not pass client input
  // on as a broadcast.
  c->Write(R"({"type":"METRICS_UPDATE","data":{}})");
  hub_->BroadcastNotification(Note(5));
  auto m = c->Read();
  ASSERT_TRUE(m.has_value());
  // An answer sent before the broadcast would have been read here instead of the notification.
  EXPECT_EQ(*m, *BuildNotificationMessage(Note(5))) << "nothing answers what the client sent";
  EXPECT_EQ(hub_->ClientCount(), 1u);
}

// The server has to end the connection itself with the matching close code. Such a close is its
// own decision, so the line for an unexpected close must not appear.
TEST_F(ApiWsHubServerTest, OversizedOrMalformedFramesCloseTheConnection) {
  HubOptions o = NoLoops();
  o.client.read_limit = 1024;
  StartServer(o);
  struct Row {
    const char* name;
    std::function<void(WsClient&)> send;
    websocket::close_code want;
    // The oversized message's unread rest makes the server's close reset the connection, which
    // may reach the client before the close frame does.
    bool frame_may_be_lost;
  };
  // The first message is four times the limit of 1024. The second needs the explicit length of 6,
  // because its zero bytes would otherwise end the string.
  const Row rows[] = {
      {"message over the read limit", [](WsClient& c) { c.Write(std::string(4096, 'z')); },
       websocket::close_code::too_big, true},
      // FIN with the reserved opcode 0xF, masked, empty.
      {"reserved opcode",
       [](WsClient& c) { c.WriteRaw(std::string("\x8f\x80\x00\x00\x00\x00", 6)); },
       websocket::close_code::protocol_error, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    logs_.Clear();
    auto c = Open(1);
    row.send(*c);
    EXPECT_EQ(c->ReadUntilEnd(), 0u) << "nothing answers the bad frame";
    ASSERT_TRUE(c->Error());
    // When the reset overtakes the close frame, there is no code to compare, so the code is
    // checked only if the frame arrived or had to arrive.
    if (!row.frame_may_be_lost || c->Error() == websocket::error::closed) {
      EXPECT_EQ(c->Error(), websocket::error::closed) << c->Error().message();
      EXPECT_EQ(c->Reason().code, row.want);
    }
    // The next row opens its client expecting a count of 1, so this one must be gone first.
    EXPECT_TRUE(WaitFor([&] { return hub_->ClientCount() == 0; }));
    EXPECT_TRUE(logs_.WithMsg("WebSocket unexpected close").empty());
  }
}

TEST_F(ApiWsHubServerTest, CloseCodesAndTheirLogLines) {
  StartServer();
  struct Row {
    const char* name;
    std::function<void(WsClient&)> end;
    const char* logged;  // nullptr: no line
  };
  // Codes for a normal end are not logged. 1011 is sent by the client itself, while 1006 never
  // travels in a frame: it stands for a connection that ended without one.
  const Row rows[] = {
      {"normal closure", [](WsClient& c) { c.Close(websocket::close_code::normal); }, nullptr},
      {"going away", [](WsClient& c) { c.Close(websocket::close_code::going_away); }, nullptr},
      {"internal error", [](WsClient& c) { c.Close(websocket::close_code::internal_error); },
       "1011"},
      {"no close frame", [](WsClient& c) { c.Drop(); }, "1006"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    logs_.Clear();
    auto c = Open(1);
    row.end(*c);
    // The client's end is handled on the server's side of the connection, so the log is read only
    // after the hub has let the client go.
    ASSERT_TRUE(WaitFor([&] { return hub_->ClientCount() == 0; }));
    auto lines = logs_.WithMsg("WebSocket unexpected close");
    if (row.logged == nullptr) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].value("level", ""), "INFO");
      EXPECT_NE(lines[0].value("error", "").find(row.logged), std::string::npos) << lines[0].dump();
    }
  }
}

// The hub pings each client and drops one whose pong does not come within pong_wait. One client
// answers and the other does not, so both outcomes are seen in the same run.
TEST_F(ApiWsHubServerTest, PongsKeepAReaderConnectedSilenceDropsAClient) {
  HubOptions o = NoLoops();
  // 100 pings at 20 ms take about 2 seconds, twice pong_wait, so the reading client outlives its
  // first deadline only if its pongs extend it.
  o.client.ping_period = 20ms;
  o.client.pong_wait = 1000ms;
  StartServer(o);
  auto reading = Open(1);
  auto silent = Open(2);  // never runs its I/O, so never answers a ping

  // The reading client answers every ping while several read deadlines pass; it is pumped
  // all along, so its pongs never wait for the test.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Goes on until both things have happened: enough pings answered and the silent client dropped.
  // The 20 seconds only bound a run that would never get there.
  while ((reading->Pings() < 100 || hub_->ClientCount() != 1) &&
         std::chrono::steady_clock::now() < deadline) {
    // The client answers pings only while its I/O runs, so a plain sleep here would make it silent
    // as well.
    reading->Pump(10ms);
  }
  ASSERT_GE(reading->Pings(), 100);
  ASSERT_EQ(hub_->ClientCount(), 1u) << "the silent client must be dropped";

  hub_->BroadcastNotification(Note(3));
  auto m = reading->Read();
  ASSERT_TRUE(m.has_value()) << "the client that answers pings stays registered";
  EXPECT_NE(m->find("\"id\":3"), std::string::npos);
  EXPECT_TRUE(logs_.WithMsg("WebSocket unexpected close").empty())
      << "a passed read deadline logs nothing";
}

// ---- Metrics ----------------------------------------------------------------

TEST_F(ApiWsHubServerTest, NothingIsCollectedWhileNobodyIsConnected) {
  CountingSources src;
  HubOptions o = NoLoops();
  src.Install(o);
  StartServer(o);

  // Called by hand with no client connected: both refreshes must return without asking their
  // source.
  hub_->TickMetricsRefresh();
  hub_->TickServicesRefresh();
  hub_->TickMetricsBroadcast();
  EXPECT_EQ(src.metrics_calls, 0);
  EXPECT_EQ(src.services_calls, 0);

  auto c = Open(1);
  hub_->TickMetricsBroadcast();  // nothing cached yet: nothing sent
  hub_->TickMetricsRefresh();
  EXPECT_EQ(src.metrics_calls, 1);
  hub_->TickMetricsBroadcast();
  // The first message to arrive comes from the second broadcast call, and its cpu_usage of 1 shows
  // that it holds the first collection.
  auto first = c->Read();
  ASSERT_TRUE(first.has_value());
  auto j = nlohmann::json::parse(*first);
  EXPECT_EQ(j["type"], "METRICS_UPDATE");
  EXPECT_TRUE(j["data"]["services"].is_null()) << "services stay null until their refresh";
  EXPECT_EQ(j["data"]["system"]["cpu_usage"], 1);

  // Services have their own refresh. The next broadcast joins them with the metrics cached before,
  // so no new metrics are collected for it.
  hub_->TickServicesRefresh();
  EXPECT_EQ(src.services_calls, 1);
  hub_->TickMetricsBroadcast();
  auto second = c->Read();
  ASSERT_TRUE(second.has_value());
  j = nlohmann::json::parse(*second);
  EXPECT_EQ(j["data"]["services"]["nginx"]["status"], "running");

  c->Close(websocket::close_code::normal);
  ASSERT_TRUE(WaitFor([&] { return hub_->ClientCount() == 0; }));
  // With the client gone the counters have to stay at 1, so the check for clients is made at each
  // refresh and not just at the start.
  hub_->TickMetricsRefresh();
  hub_->TickServicesRefresh();
  EXPECT_EQ(src.metrics_calls, 1);
  EXPECT_EQ(src.services_calls, 1);
}

// The same rule as in the test above, but with the real loops running every 5 ms instead of calls
// by hand.
TEST_F(ApiWsHubServerTest, LoopsCollectAndPushOnlyOnceAClientIsConnected) {
  CountingSources src;
  HubOptions o;
  o.broadcast_period = o.metrics_period = o.services_period = 5ms;
  src.Install(o);
  StartServer(o);
  std::this_thread::sleep_for(150ms);  // dozens of rounds with nobody connected
  EXPECT_EQ(src.metrics_calls, 0);
  EXPECT_EQ(src.services_calls, 0);

  auto c = Open(1);
  std::optional<nlohmann::json> update;
  // Early updates may still carry null services, because the loops run independently. Reading goes
  // on until one has both, for at most 200 messages.
  for (int i = 0; i < 200 && !update; ++i) {
    auto m = c->Read();
    ASSERT_TRUE(m.has_value());
    auto j = nlohmann::json::parse(*m);
    if (j["type"] == "METRICS_UPDATE" && !j["data"]["services"].is_null()) update = j;
  }
  ASSERT_TRUE(update.has_value());
  // Only a lower bound: how many rounds the loops manage before the update arrives depends on
  // timing.
  EXPECT_GE(src.metrics_calls, 1);
  EXPECT_GE(src.services_calls, 1);
}

// ---- Queue limits and stop --------------------------------------------------

TEST_F(ApiWsHubServerTest, FullBroadcastQueueDropsWithTheLineOfEachType) {
  CountingSources src;
  HubOptions o = NoLoops();
  src.Install(o);
  StartServer(o, /*start_hub=*/false);  // nothing drains the broadcast queue
  // A client registers even though the hub was not started. It is needed because the refresh below
  // collects nothing without one.
  auto c = Open(1);
  // Fills the cache. Without it the metrics broadcast further down would have nothing to send and
  // would not log its line.
  hub_->TickMetricsRefresh();
  // The queue takes exactly 256 messages: these all fit, and the next one is refused without
  // blocking.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(hub_->TryBroadcast(BuildWSMessage("X", nullptr)));
  EXPECT_FALSE(hub_->TryBroadcast(BuildWSMessage("X", nullptr)));

  // Each of the four senders meets the full queue once and has to log its own line, once, instead
  // of waiting for room.
  hub_->BroadcastNotification(Note(1, "Disk alarm"));
  hub_->BroadcastMarketplaceUpdates({"a"});
  hub_->BroadcastActionQueued(1, "safe", "Veskari", "x");
  hub_->TickMetricsBroadcast();
  struct Row {
    const char* msg;
    const char* level;
  };
  // The notification line is logged at INFO although its text begins with "WARNING:". The other
  // three use the WARN level.
  const Row rows[] = {
      {"WARNING: WebSocket broadcast channel full, dropping notification", "INFO"},
      {"WebSocket broadcast channel full, dropping marketplace update", "WARN"},
      {"WebSocket broadcast channel full, dropping action queued event", "WARN"},
      {"WebSocket broadcast channel full, dropping metrics payload", "WARN"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.msg);
    auto lines = logs_.WithMsg(row.msg);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].value("level", ""), row.level);
  }
  // The dropped notification's title is in the line, so the log tells which one was lost.
  EXPECT_EQ(
      logs_.WithMsg("WARNING: WebSocket broadcast channel full, dropping notification")[0].value(
          "title", ""),
      "Disk alarm");
}

TEST_F(ApiWsHubServerTest, StopClosesEveryClient) {
  StartServer();
  auto c = Open(1);
  hub_->Stop();
  // Checked without waiting: the clients must be unregistered by the time Stop returns.
  EXPECT_EQ(hub_->ClientCount(), 0u);
  // After Stop a message is refused, although nothing fills the queue.
  EXPECT_FALSE(hub_->TryBroadcast(BuildWSMessage("X", nullptr)));
  c->ReadUntilEnd();
  // The client sees a proper close handshake and not a broken connection. TearDown calls Stop
  // again after this, so a second call has to be harmless.
  EXPECT_EQ(c->Error(), websocket::error::closed) << c->Error().message();
}

}  // namespace
}  // namespace qv::api
