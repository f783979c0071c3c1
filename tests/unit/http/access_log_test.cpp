// The access line: status, client address, method, and the path without its
// query, quoted so that no request can forge a line.
#include "http/access_log.h"

#include <gtest/gtest.h>

#include "../test_support.h"
#include "http/engine.h"
#include "http/recovery.h"

namespace qv::http {
namespace {

TEST(HttpAccessLogTest, OneLinePerRequestWithoutQuery) {
  qv::testing::LogCapture quiet;  // the recovery's own record stays off stdout
  std::vector<std::string> lines;
  Engine e;
  e.Use(AccessLogger({.sink = [&](std::string_view l) { lines.emplace_back(l); }}));
  e.Use(Recovery());
  e.GET("/auth/callback", [](Context& c) { c.String(200, "ok"); });
  e.GET("/boom", [](Context&) { throw std::runtime_error("x"); });

  Request r;
  r.target = "/auth/callback?code=SECRET&state=s";
  r.remote_ip = "127.0.0.1";
  r.headers.Set("X-Forwarded-For", "198.51.100.4");
  e.Handle(r);
  r.target = "/missing%0A[HTTP]%20fake";
  e.Handle(r);
  r.target = "/boom";
  e.Handle(r);

  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("[HTTP] ", 0), 0u);
  EXPECT_NE(lines[0].find(" | 200 | "), std::string::npos);
  EXPECT_NE(lines[0].find(" | 198.51.100.4 | GET \"/auth/callback\"\n"), std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find("SECRET"), std::string::npos);
  EXPECT_NE(lines[1].find(" | 404 | "), std::string::npos);
  EXPECT_NE(lines[1].find("\"/missing\\n[HTTP] fake\""), std::string::npos) << lines[1];
  EXPECT_EQ(std::count(lines[1].begin(), lines[1].end(), '\n'), 1);
  EXPECT_NE(lines[2].find(" | 500 | "), std::string::npos);
}

}  // namespace
}  // namespace qv::http
