// A local HTTP receiver for tests of outgoing requests: our own http::Server on a free port
// that answers each POST or GET with the next scripted status (the last one repeats; 200 when
// none is scripted) and a fixed body, and records what it received.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/context.h"
#include "http/engine.h"
#include "http/server.h"

namespace qv::testing {

// ReceivedRequest is one request the receiver took.
struct ReceivedRequest {
  std::string path;  // with its query, as sent
  std::string body;
  std::string content_type;
  std::string user_agent;
  std::string method;
  std::string authorization;
};

class FakeReceiver {
 public:
  explicit FakeReceiver(std::vector<int> statuses = {}) : statuses_(std::move(statuses)) {
    auto take = [this](http::Context& c) {
      ReceivedRequest r;
      r.method = c.Method();
      r.authorization = c.GetHeader("Authorization");
      r.path = c.Path();
      if (!c.RawQuery().empty()) r.path += "?" + c.RawQuery();
      if (auto b = c.Body()) r.body = std::string(*b);
      r.content_type = c.GetHeader("Content-Type");
      r.user_agent = c.GetHeader("User-Agent");
      int status = 200;
      std::string body;
      {
        std::lock_guard lock(mu_);
        if (!statuses_.empty())
          status = statuses_[std::min(received_.size(), statuses_.size() - 1)];
        received_.push_back(std::move(r));
        body = answer_body_;
      }
      c.String(status, body);
    };
    engine_.POST("/*any", take);
    engine_.GET("/*any", take);
    http::ServerOptions o;
    o.print_routes = false;
    server_ = std::make_unique<http::Server>(engine_, o);
    auto ok = server_->Start("127.0.0.1", 0);
    if (!ok) ADD_FAILURE() << ok.error();
  }

  // SetAnswerBody sets the body of the following answers ("ignored body" until then).
  void SetAnswerBody(std::string body) {
    std::lock_guard lock(mu_);
    answer_body_ = std::move(body);
  }

  // URL is "http://127.0.0.1:<port>" followed by `path`.
  std::string URL(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + path;
  }
  uint16_t Port() const { return server_->Port(); }

  std::vector<ReceivedRequest> Received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  http::Engine engine_;
  std::unique_ptr<http::Server> server_;
  mutable std::mutex mu_;
  std::vector<int> statuses_;
  std::vector<ReceivedRequest> received_;
  std::string answer_body_ = "ignored body";
};

}  // namespace qv::testing
