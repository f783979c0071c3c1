// A local fake of the Gemini API for tests of the AI clients: our own http::Server on a free
// port that records every request (path, body, the API key header, the User-Agent) and answers
// each with the next scripted reply (the last one repeats; a text reply "ok" when none is
// scripted).
//
//   qv::testing::FakeGemini gemini({FakeGemini::Text("hello"), FakeGemini::Status(400)});
//   services::GeminiOptions o{.base_url = gemini.URL()};
//   ... the code under test asks the model ...
//   EXPECT_EQ(gemini.Received()[0].api_key, "the-key");
//
// A Hang reply keeps the request open until the fake is destroyed (or Release is called), so
// a client's own time-out ends it; set that time-out short in the test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http/context.h"
#include "http/engine.h"
#include "http/server.h"

namespace qv::testing {

// GeminiCall is one request the fake took.
struct GeminiCall {
  std::string method;
  std::string path;      // percent-decoded, with the raw query after "?" when there is one
  std::string raw_path;  // the path as sent (escapes kept), without the query
  std::string query;     // the raw query alone
  std::string body;
  std::string api_key;  // the x-goog-api-key header
  std::string authorization;
  std::string user_agent;
  std::string content_type;

  // Json is the body parsed (null when it is not JSON).
  nlohmann::json Json() const {
    return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  }
};

class FakeGemini {
 public:
  // Reply is one scripted answer: a status and a body, or a hang.
  struct Reply {
    int status = 200;
    std::string body;
    bool hang = false;
  };

  // Text answers 200 with one candidate whose content holds `text` as its only part.
  static Reply Text(const std::string& text) {
    nlohmann::json body = {{"candidates",
                            {{{"content", {{"role", "model"}, {"parts", {{{"text", text}}}}}},
                              {"finishReason", "STOP"}}}}};
    return {200, body.dump(), false};
  }
  // FencedJSON answers like Text with `json` inside a Markdown code fence.
  static Reply FencedJSON(const std::string& json) { return Text("```json\n" + json + "\n```"); }
  // NoCandidates answers 200 with an answer that holds no candidate.
  static Reply NoCandidates() { return {200, R"({"promptFeedback":{"blockReason":"OTHER"}})"}; }
  // Status answers `status` with the API's error form.
  static Reply Status(int status, const std::string& message = "API key not valid.") {
    nlohmann::json body = {{"error", {{"code", status}, {"message", message}}}};
    return {status, body.dump(), false};
  }
  // Raw answers `status` with `body` as it is.
  static Reply Raw(int status, std::string body) { return {status, std::move(body), false}; }
  // Hang keeps the request open until Release or the fake's end.
  static Reply Hang() { return {0, "", true}; }

  explicit FakeGemini(std::vector<Reply> replies = {}) : replies_(std::move(replies)) {
    engine_.POST("/*any", [this](http::Context& c) { Take(c); });
    engine_.GET("/*any", [this](http::Context& c) { Take(c); });
    http::ServerOptions o;
    o.print_routes = false;
    server_ = std::make_unique<http::Server>(engine_, o);
    auto ok = server_->Start("127.0.0.1", 0);
    if (!ok) ADD_FAILURE() << ok.error();
  }
  ~FakeGemini() {
    Release();
    server_->Stop();
  }
  FakeGemini(const FakeGemini&) = delete;
  FakeGemini& operator=(const FakeGemini&) = delete;

  // SetReplies replaces the script; the next request takes its first reply.
  void SetReplies(std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    replies_ = std::move(replies);
    next_ = 0;
  }

  // Release ends every hanging request (with a 504) and lets later Hang replies pass at once.
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

  // URL is "http://127.0.0.1:<port>": the base to hand to the client.
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }

  std::vector<GeminiCall> Received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void Take(http::Context& c) {
    GeminiCall call;
    call.method = c.Method();
    call.path = c.Path();
    call.raw_path = c.RawPath();
    call.query = std::string(c.RawQuery());
    if (!call.query.empty()) call.path += "?" + call.query;
    if (auto b = c.Body()) call.body = std::string(*b);
    call.api_key = c.GetHeader("x-goog-api-key");
    call.authorization = c.GetHeader("Authorization");
    call.user_agent = c.GetHeader("User-Agent");
    call.content_type = c.GetHeader("Content-Type");
    Reply reply = Text("ok");
    {
      std::unique_lock lock(mu_);
      if (!replies_.empty()) reply = replies_[std::min(next_, replies_.size() - 1)];
      ++next_;
      received_.push_back(std::move(call));
      if (reply.hang) {
        cv_.wait(lock, [this] { return released_; });
        reply = Status(504, "released");
      }
    }
    c.Data(reply.status, "application/json", reply.body);
  }

  http::Engine engine_;
  std::unique_ptr<http::Server> server_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Reply> replies_;
  size_t next_ = 0;
  bool released_ = false;
  std::vector<GeminiCall> received_;
};

}  // namespace qv::testing
