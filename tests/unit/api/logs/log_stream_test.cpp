// The live log stream over a real server on 127.0.0.1 with Beast WebSocket clients: its refusals,
// the filter (in time, late, not JSON), lines queued during the filter wait, the envelope, and
// the store's listener count back at zero after many connections that close or just go.
#include "api/logs/log_stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../../test_support.h"
#include "../../wait_for.h"
#include "../ws/ws_test_client.h"
#include "http/server.h"
#include "services/log_store.h"

namespace qv::api {
namespace {

using namespace qv::api::testing;
using qv::testing::WaitFor;

services::LogEntry Line(std::string source, std::string message) {
  services::LogEntry e;
  e.Timestamp = base::TimePoint(std::chrono::seconds(1'800'000'000));
  e.Source = std::move(source);
  e.Priority = "6";
  e.Message = std::move(message);
  return e;
}

class ApiLogStreamTest : public ::testing::Test {
 protected:
  void StartServer(services::LogAggregator* store, LogStreamOptions options = FastOptions()) {
    auto auth = engine_.Group("/api/v1/auth", {StubAuth});
    const Deps deps{.logs = store};
    auth.GET("/ws/logs", MakeHandleLogWebSocket(deps, options));
    http::ServerOptions so;
    so.print_routes = false;
    server_ = std::make_unique<http::Server>(engine_, so);
    auto ok = server_->Start("127.0.0.1", 0);
    ASSERT_TRUE(ok.has_value()) << ok.error();
    port_ = server_->Port();
  }

  static LogStreamOptions FastOptions() {
    LogStreamOptions o;
    o.filter_wait = std::chrono::milliseconds(150);
    return o;
  }

  void TearDown() override {
    if (server_) server_->Stop();
    server_.reset();
  }

  std::unique_ptr<WsClient> Open() {
    auto c = std::make_unique<WsClient>();
    auto a = c->Connect(port_, "/api/v1/auth/ws/logs", {{"X-Test-User", "7"}});
    EXPECT_EQ(a.status, 101) << a.body;
    return c;
  }

  // Messages reads `n` frames and returns their messages; every frame is a LOG_ENTRY envelope.
  static std::vector<std::string> Messages(WsClient& c, size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) {
      auto text = c.Read();
      if (!text) break;
      auto j = nlohmann::ordered_json::parse(*text);
      EXPECT_EQ(j["type"], "LOG_ENTRY");
      EXPECT_EQ(j.begin().key(), "data");
      out.push_back(j["data"]["message"]);
    }
    return out;
  }

  qv::testing::LogCapture logs_;
  // Before the server: streams that are still open when a test ends hold on to the store.
  services::LogAggregator store_;
  http::Engine engine_;
  std::unique_ptr<http::Server> server_;
  uint16_t port_ = 0;
};

TEST_F(ApiLogStreamTest, RefusalsComeBeforeTheUpgrade) {
  StartServer(nullptr);
  WsClient no_store;
  auto a = no_store.Connect(port_, "/api/v1/auth/ws/logs", {{"X-Test-User", "7"}});
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(nlohmann::json::parse(a.body),
            (nlohmann::json{{"code", "SERVICE_UNAVAILABLE"},
                            {"message", "Log aggregator not initialized"}}));
}

TEST_F(ApiLogStreamTest, AnonymousCallerAndBadHandshakeAreRefused) {
  StartServer(&store_);
  WsClient anonymous;
  auto a = anonymous.Connect(port_, "/api/v1/auth/ws/logs");
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(nlohmann::json::parse(a.body)["message"], "WebSocket requires authentication");
  HttpAnswer plain = HttpGet(port_, "/api/v1/auth/ws/logs", {{"X-Test-User", "7"}});
  EXPECT_EQ(plain.status, 400);
  EXPECT_TRUE(WaitFor([&] { return !logs_.WithMsg("log WebSocket upgrade error").empty(); }));
  // Neither refusal keeps a subscription.
  EXPECT_EQ(store_.ListenerCount(), 0u);
}

TEST_F(ApiLogStreamTest, FilterInTimeAppliesLinesOfTheWaitAreKept) {
  StartServer(&store_, LogStreamOptions{});  // the production filter wait
  auto c = Open();
  ASSERT_TRUE(WaitFor([&] { return store_.ListenerCount() == 1; }));
  // Lines that come before the filter wait in the queue.
  store_.Append(Line("a", "early a"));
  store_.Append(Line("b", "early b"));
  c->Write(R"({"source":"a","keyword":"zzz","limit":1})");
  store_.Append(Line("a", "late a"));
  EXPECT_EQ(Messages(*c, 2), (std::vector<std::string>{"early a", "late a"}));
}

// Each case: what the client sends first ("late": a filter after the wait, "": nothing).
class ApiLogStreamNoFilterTest : public ApiLogStreamTest,
                                 public ::testing::WithParamInterface<const char*> {};

TEST_P(ApiLogStreamNoFilterTest, EveryLinePasses) {
  const std::string first = GetParam();
  StartServer(&store_);
  auto c = Open();
  ASSERT_TRUE(WaitFor([&] { return store_.ListenerCount() == 1; }));
  if (first == "late") {
    c->Pump(std::chrono::milliseconds(400));  // past the 150 ms wait
    c->Write(R"({"source":"a"})");
  } else if (!first.empty()) {
    c->Write(first);
  }
  store_.Append(Line("a", "1"));
  store_.Append(Line("b", "2"));
  EXPECT_EQ(Messages(*c, 2), (std::vector<std::string>{"1", "2"}));
}

INSTANTIATE_TEST_SUITE_P(FirstMessages, ApiLogStreamNoFilterTest,
                         ::testing::Values("late", "{not json", R"({"keyword":"x"})", ""));

TEST_F(ApiLogStreamTest, ListenersAreBackAtZeroAfterManyConnections) {
  StartServer(&store_);
  for (int i = 0; i < 200; ++i) {
    auto c = Open();
    if (i % 3 == 0) c->Write("{}");
    if (i % 2 == 0) {
      c->Close(boost::beast::websocket::close_code::normal);
    } else {
      c->Drop();
    }
  }
  EXPECT_TRUE(WaitFor([&] { return store_.ListenerCount() == 0; }))
      << store_.ListenerCount() << " listeners left";
}

TEST_F(ApiLogStreamTest, AFilterOverTheReadLimitEndsTheStream) {
  StartServer(&store_);
  auto c = Open();
  c->Write(std::string(70 * 1024, 'x'));
  store_.Append(Line("a", "never"));
  EXPECT_EQ(c->ReadUntilEnd(), 0u);
  EXPECT_TRUE(WaitFor([&] { return store_.ListenerCount() == 0; }));
}

}  // namespace
}  // namespace qv::api
