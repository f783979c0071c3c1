// Host validation: the built-in hosts, an ALLOWED_HOSTS list, and a list of commas only.
#include "api/middleware/host_validation.h"

#include <gtest/gtest.h>

#include "../api_test_util.h"

namespace qv::api {
namespace {

using namespace qv::api::testing;

// Builds a fresh engine for each row with ALLOWED_HOSTS set as the row says, sends one request and
// expects either 200 or a bare 400. A host is compared as a whole string, port and letter case
// included. The second test changes the variable after the middleware exists, to show that the
// list is fixed at that moment.
TEST(ApiMiddlewareHostTest, AllowedHostsMatrix) {
  struct Row {
    std::string name;
    std::optional<std::string> allowed_hosts;
    std::optional<std::string> host;  // nullopt: no Host header
    int status;
  };
  const std::vector<Row> rows = {
      {"built-in loopback", std::nullopt, "127.0.0.1:8080", 200},
      {"built-in localhost", std::nullopt, "localhost:8080", 200},
      {"built-in public name", std::nullopt, "api.quorvelane.io", 200},
      {"same address, other port", std::nullopt, "127.0.0.1:9090", 400},
      {"port missing", std::nullopt, "localhost", 400},
      {"case matters", std::nullopt, "LOCALHOST:8080", 400},
      {"empty value means built-in", "", "127.0.0.1:8080", 200},
      {"listed host", "panel.example.com, other.example.com:8443", "panel.example.com", 200},
      {"second listed, trimmed", "panel.example.com, other.example.com:8443 ",
       "other.example.com:8443", 200},
      {"built-in no longer admitted", "panel.example.com", "127.0.0.1:8080", 400},
      {"commas only refuse every named host", " , ,", "127.0.0.1:8080", 400},
      {"commas only refuse another", ",,", "panel.example.com", 400},
      {"commas only admit no Host at all", ",,", std::nullopt, 200},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Must come before HostValidationMiddleware() is called, because the variable is read there.
    ScopedEnv env("ALLOWED_HOSTS", row.allowed_hosts);
    http::Engine e;
    auto api = e.Group("/api", {HostValidationMiddleware()});
    api.GET("/x", [](http::Context& c) { c.String(200, "ok"); });
    http::Request req = Req("GET", "/api/x");
    // Cleared first so that a nullopt row sends no Host header, whatever Req puts in.
    req.headers.Del("Host");
    if (row.host) req.headers.Set("Host", *row.host);
    auto r = e.Handle(req);
    EXPECT_EQ(r.status, row.status);
    // A refusal has neither a body nor a content type, unlike the JSON errors of the other
    // middleware.
    if (row.status == 400) {
      EXPECT_EQ(r.BodyText(), "");
      EXPECT_FALSE(r.headers.Has("Content-Type"));
    }
  }
}

TEST(ApiMiddlewareHostTest, SetIsReadWhenTheMiddlewareIsMade) {
  ScopedEnv env("ALLOWED_HOSTS", "first.example");
  http::Engine e;
  auto api = e.Group("/api", {HostValidationMiddleware()});
  api.GET("/x", [](http::Context& c) { c.String(200, "ok"); });
  ::setenv("ALLOWED_HOSTS", "second.example", 1);
  http::Request req = Req("GET", "/api/x");
  req.headers.Set("Host", "first.example");
  EXPECT_EQ(e.Handle(req).status, 200);
  // second.example is named only by the changed variable, so a 400 here shows that the engine
  // still uses the list it started with.
  req.headers.Set("Host", "second.example");
  EXPECT_EQ(e.Handle(req).status, 400);
}

}  // namespace
}  // namespace qv::api
