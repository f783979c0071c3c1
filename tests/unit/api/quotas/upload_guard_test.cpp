// Tests of the upload quota gate's passes and refusals that need no quota scripts: bodies of
// unknown or zero length, a missing caller, and a check that fails.
#include "api/quotas/upload_guard.h"

#include <gtest/gtest.h>

#include "../../test_support.h"
#include "api/middleware/auth_middleware.h"
#include "http/engine.h"

namespace qv::api {
namespace {

http::Request Upload(std::vector<http::Headers::Entry> headers, std::string body) {
  http::Request r;
  r.method = "POST";
  r.target = "/upload";
  r.headers.Set("Host", "api.test");
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  r.body = std::move(body);
  return r;
}

TEST(QuotaUploadGuardTest, PassesOrRefusesBeforeTheBodyIsRead) {
  qv::testing::LogCapture log;
  http::Engine e;
  Deps deps;  // no database: every quota check fails
  auto caller = [](http::Context& c) {
    if (c.GetHeader("X-User") == "7") c.Set(std::string(kUserIDKey), int64_t{7});
  };
  e.POST("/upload", caller, QuotaUploadGuard(deps),
         [](http::Context& c) { c.String(200, "uploaded"); });
  struct Case {
    std::string name;
    std::vector<http::Headers::Entry> headers;
    std::string body;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"empty body, no caller", {}, "", 200, "uploaded"},
      {"body, no caller", {}, "abc", 401, R"({"error":"Unauthorized"})"},
      {"failed check lets it through", {{"X-User", "7"}}, "abc", 200, "uploaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response r = e.Handle(Upload(c.headers, c.body));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.BodyText(), c.answer);
  }
  EXPECT_NE(log.Text().find("quota upload guard check failed"), std::string::npos);
  EXPECT_NE(log.Text().find("database is closed"), std::string::npos);
}

}  // namespace
}  // namespace qv::api
