// Applying bandwidth limits through a scripted local Transmission daemon: the payload, the
// session-id handshake, the status mapping, the bounded answer body, and the daemon that is
// absent or silent (with a short time limit instead of the production one).
#include "api/advisors/bandwidth_apply.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../../test_support.h"
#include "../api_test_util.h"
#include "http/engine.h"
#include "http/server.h"

namespace qv::api {
namespace {

using namespace std::chrono_literals;
using testing::BodyJSON;
using testing::Req;

// Scripted is one answer of the fake daemon.
struct Scripted {
  int status;
  std::string body;
  std::string session_id;  // sent as X-Transmission-Session-Id when not empty
};

// Seen is one request the fake daemon received.
struct Seen {
  std::string body, content_type, session_id;
};

// A real HTTP server on loopback that plays its script in order and records each request to the
// RPC path. The handler captures this, and seen_ is shared between it and the test, so both sides
// take mu_ to reach it.
class FakeTransmission {
 public:
  explicit FakeTransmission(std::vector<Scripted> script) : script_(std::move(script)) {
    engine_.POST("/transmission/rpc", [this](http::Context& c) {
      Scripted answer;
      {
        // Recording the request and picking its answer happen under one lock, so the size of seen_
        // is still this request's position when it is used as an index. The answer is copied out
        // and sent after the lock is released.
        std::lock_guard lock(mu_);
        seen_.push_back({std::string(c.Body().value_or("")), c.GetHeader("Content-Type"),
                         c.GetHeader("X-Transmission-Session-Id")});
        // The last answer repeats once the script runs out: with two entries, requests 1, 2 and 3
        // get entries 0, 1 and 1. An unexpected extra request is therefore still answered and
        // shows up in seen(). The script must hold at least one entry.
        answer = script_[std::min(seen_.size() - 1, script_.size() - 1)];
      }
      if (!answer.session_id.empty()) c.Header("X-Transmission-Session-Id", answer.session_id);
      c.String(answer.status, answer.body);
    });
    http::ServerOptions o;
    o.print_routes = false;
    server_ = std::make_unique<http::Server>(engine_, o);
    // Port 0 lets the system choose a free port, which URL() reads back from the server, so it is
    // meaningful only after this call. A failed start is reported with ADD_FAILURE because the
    // fatal ASSERT macros return from the function and cannot be used in a constructor.
    auto ok = server_->Start("127.0.0.1", 0);
    if (!ok) ADD_FAILURE() << ok.error();
  }
  std::string URL() const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + "/transmission/rpc";
  }
  // Returns a copy made under the lock, so a test can index and compare it while the server is
  // still running.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  http::Engine engine_;
  std::unique_ptr<http::Server> server_;
  mutable std::mutex mu_;
  std::vector<Scripted> script_;
  std::vector<Seen> seen_;
};

// Runs the handler through an in-process engine with no listening socket of its own; the only
// network traffic is the handler's call to target.
http::Response Apply(const TransmissionTarget& target, std::string body) {
  http::Engine engine;
  engine.POST("/admin/ai/bandwidth/apply", MakeHandleBandwidthApply(target));
  http::Request req =
      Req("POST", "/admin/ai/bandwidth/apply", {{"Content-Type", "application/json"}});
  req.body = std::move(body);
  return engine.Handle(req);
}

// The payload is compared as text, so key order counts. Absent limits become 0, a negative limit
// goes through unchanged, unknown fields are dropped, and alt-speed-enabled is true in both cases.
TEST(BandwidthApplyTest, PayloadTable) {
  struct Case {
    const char* body;
    const char* payload;
  };
  for (const Case& c : std::vector<Case>{
           {"{}",
            R"({"method":"session-set","arguments":{"alt-speed-down":0,"alt-speed-enabled":true,)"
            R"("alt-speed-up":0}})"},
           {R"({"upload_kbps": 1500, "download_kbps": -3, "other": "x"})",
            R"({"method":"session-set","arguments":{"alt-speed-down":-3,"alt-speed-enabled":true,)"
            R"("alt-speed-up":1500}})"},
       }) {
    SCOPED_TRACE(c.body);
    FakeTransmission daemon({{200, R"({"arguments":{},"result":"success"})", ""}});
    auto r = Apply({daemon.URL(), 2s}, c.body);
    ASSERT_EQ(r.status, 200) << r.BodyText();
    // This must be fatal: the lines below index the first request and would read past the end if
    // none had arrived.
    ASSERT_EQ(daemon.seen().size(), 1u);
    EXPECT_EQ(daemon.seen()[0].body, c.payload);
    EXPECT_EQ(daemon.seen()[0].content_type, "application/json");
  }
}

TEST(BandwidthApplyTest, SessionIdHandshakeAndStatusTable) {
  struct Case {
    const char* name;
    std::vector<Scripted> script;
    int status;
    nlohmann::json body;
    std::vector<std::string> session_ids;  // of the requests received, in order
  };
  // The doubled braces around "status" make details an object; with a single pair nlohmann::json
  // would read the name and number as a two-element array.
  const std::vector<Case> cases = {
      {"409, then 200 to the resend that carries the id",
       {{409, "", "abc123"}, {200, R"({"result":"success"})", ""}},
       200,
       {{"download_kbps", 20},
        {"message", "Limits applied successfully to Torrent engine via RPC"},
        {"rpc_response", R"({"result":"success"})"},
        {"upload_kbps", 10}},
       {"", "abc123"}},
      {"a daemon's own failure result still counts as applied",
       {{200, R"({"result":"invalid argument"})", ""}},
       200,
       {{"download_kbps", 20},
        {"message", "Limits applied successfully to Torrent engine via RPC"},
        {"rpc_response", R"({"result":"invalid argument"})"},
        {"upload_kbps", 10}},
       {""}},
      {"a password-protected daemon",
       {{401, "Unauthorized", ""}},
       502,
       {{"code", "BAD_GATEWAY"},
        {"message", "Torrent daemon rejected RPC request"},
        {"details", {{"status", 401}}}},
       {""}},
      {"only one resend: a second 409 is a rejection",
       {{409, "", "one"}, {409, "", "two"}},
       502,
       {{"code", "BAD_GATEWAY"},
        {"message", "Torrent daemon rejected RPC request"},
        {"details", {{"status", 409}}}},
       {"", "one"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTransmission daemon(c.script);
    auto r = Apply({daemon.URL(), 2s}, R"({"upload_kbps": 10, "download_kbps": 20})");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(BodyJSON(r), c.body);
    std::vector<std::string> ids;
    for (const auto& s : daemon.seen()) ids.push_back(s.session_id);
    // Comparing the whole list checks the number of requests as well as the ids. In the double 409
    // case a further resend would add a third entry carrying "two".
    EXPECT_EQ(ids, c.session_ids);
  }
}

// The daemon sends 1,048,576 + 4,096 bytes and exactly 1,048,576 come back. Going over the limit
// shortens the text but still counts as success. The filler is plain ASCII, so neither the JSON
// round trip nor UTF-8 replacement changes the length.
TEST(BandwidthApplyTest, AnswerBodyIsCutAtOneMebibyte) {
  FakeTransmission daemon({{200, std::string((1 << 20) + 4096, 'x'), ""}});
  auto r = Apply({daemon.URL(), 5s}, "{}");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(BodyJSON(r)["rpc_response"].get<std::string>().size(), size_t{1} << 20);
}

// The byte 0xFF never occurs in UTF-8, while the text goes back inside a JSON string, which must
// be valid. It becomes U+FFFD, the three bytes EF BF BD, and the rest of the text is kept.
TEST(BandwidthApplyTest, BadUTF8InTheDaemonsBodyIsReplaced) {
  FakeTransmission daemon({{200, "\xff ok", ""}});
  auto r = Apply({daemon.URL(), 5s}, "{}");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(BodyJSON(r)["rpc_response"], "\xEF\xBF\xBD ok");
}

TEST(BandwidthApplyTest, BadBodiesAreRefusedBeforeTheDaemonIsAsked) {
  FakeTransmission daemon({{200, "", ""}});
  for (const char* body :
       {R"({"upload_kbps": 1.5})", R"({"download_kbps": "10"})", "[1]", "not json", ""}) {
    SCOPED_TRACE(body);
    auto r = Apply({daemon.URL(), 2s}, body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(BodyJSON(r)["code"], "BAD_REQUEST");
  }
  // One daemon serves all five bodies, so an empty record shows that a fractional limit, a limit
  // given as text, an array, malformed JSON and an empty body each stopped before any RPC call.
  EXPECT_TRUE(daemon.seen().empty());
}

// A refused connection and an expired wait must give the same status and body, so the caller sees
// one answer for both.
TEST(BandwidthApplyTest, AbsentOrSilentDaemonIsAGatewayTimeout) {
  const nlohmann::json want = {{"code", "GATEWAY_TIMEOUT"},
                               {"message", "Torrent daemon RPC timeout or unreachable"}};
  // Nobody listens on the port.
  const std::string closed =
      "http://127.0.0.1:" + std::to_string(qv::testing::ClosedPort()) + "/transmission/rpc";
  auto refused = Apply({closed, 2s}, "{}");
  EXPECT_EQ(refused.status, 504);
  EXPECT_EQ(BodyJSON(refused), want);

  // A listener that takes the connection and never answers, under a short time limit.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes connections into the backlog without accept() being called, so the client
  // connects and sends its request, then waits for an answer until its time limit ends.
  ASSERT_EQ(::listen(fd, 4), 0);
  // The bind asked for port 0, so the real port has to be read back. getsockname needs len set to
  // the buffer size beforehand.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The port is in network byte order, hence ntohs. The socket stays open until Apply returns;
  // closing it sooner would turn this into another refused connection.
  auto silent =
      Apply({"http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/rpc", 100ms}, "{}");
  ::close(fd);
  EXPECT_EQ(silent.status, 504);
  EXPECT_EQ(BodyJSON(silent), want);
}

}  // namespace
}  // namespace qv::api
