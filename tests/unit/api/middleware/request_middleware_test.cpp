// Crash recovery, the request id and the security headers through Engine::Handle.
#include "api/middleware/request_middleware.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "../../db/db_test_util.h"
#include "../../test_support.h"
#include "../api_test_util.h"

namespace qv::api {
namespace {

using namespace qv::api::testing;

// The fixture builds an engine with the three engine-wide middleware in the route table's order.
class ApiMiddlewareTest : public ::testing::Test {
 protected:
  // Recovery is registered first so that it encloses the other two middleware and the handlers.
  // The routes then cover a normal answer, two kinds of throw, and a throw after the answer has
  // been written.
  void SetUp() override {
    engine_.Use(RecoveryMiddleware());
    engine_.Use(RequestIDMiddleware());
    engine_.Use(SecurityHeadersMiddleware());
    // Returns the id stored in the context, so a test can compare what a handler sees with the
    // response header. A missing id becomes an empty string.
    engine_.GET("/ok", [](http::Context& c) {
      c.JSON(200, nlohmann::ordered_json{{"request_id", c.GetString(kRequestIDKey).value_or("")}});
    });
    engine_.GET("/boom", [](http::Context&) -> void { throw std::runtime_error("nil map write"); });
    // An int is not derived from std::exception, so it has no what() text to log.
    engine_.GET("/boom-other", [](http::Context&) -> void { throw 42; });
    engine_.GET("/boom-late", [](http::Context& c) {
      c.String(202, "done");
      throw std::logic_error("after answering");
    });
  }
  qv::testing::LogCapture logs_;
  http::Engine engine_;
};

// Covers both a standard exception and a thrown int. The exception's text appears in the log
// record, while the client gets only the fixed envelope.
TEST_F(ApiMiddlewareTest, CrashAnswersFixedEnvelopeAndServingGoesOn) {
  auto r = engine_.Handle(Req("GET", "/boom"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.BodyText(), R"({"code":"INTERNAL_ERROR","message":"An unexpected error occurred"})");
  EXPECT_EQ(r.headers.Value("Content-Type"), "application/json; charset=utf-8");

  auto recs = logs_.WithMsg("panic recovered");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["level"], "ERROR");
  EXPECT_EQ(recs[0]["error"], "nil map write");
  // The stack is only checked for being present, since its text depends on the build and platform.
  EXPECT_FALSE(recs[0]["stack"].get<std::string>().empty());

  r = engine_.Handle(Req("GET", "/boom-other"));
  EXPECT_EQ(r.status, 500);
  // The log now holds two records, the first from /boom, so the newest one is read.
  EXPECT_EQ(logs_.WithMsg("panic recovered").back()["error"], "unknown exception");

  EXPECT_EQ(engine_.Handle(Req("GET", "/ok")).status, 200);
}

// The 202 and its body survive the later throw: recovery does not append its envelope to an answer
// already given, but it still logs the failure once.
TEST_F(ApiMiddlewareTest, CrashAfterAnsweringAddsNothing) {
  auto r = engine_.Handle(Req("GET", "/boom-late"));
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.BodyText(), "done");
  EXPECT_EQ(logs_.WithMsg("panic recovered").size(), 1u);
}

// An id sent by the client is kept unchanged, blank included. A missing header and an empty one
// are treated alike, and both get a generated id.
TEST_F(ApiMiddlewareTest, RequestIDIsEchoedOrMadeFromTheClock) {
  auto r = engine_.Handle(Req("GET", "/ok", {{"X-Request-ID", "abc-123 x"}}));
  EXPECT_EQ(r.headers.Value("X-Request-ID"), "abc-123 x");
  EXPECT_EQ(BodyJSON(r)["request_id"], "abc-123 x");

  for (auto headers : {std::vector<http::Headers::Entry>{},
                       std::vector<http::Headers::Entry>{{"X-Request-ID", ""}}}) {
    r = engine_.Handle(Req("GET", "/ok", headers));
    const std::string id = r.headers.Value("X-Request-ID");
    SCOPED_TRACE(id);
    // One billion seconds since the epoch is 10^18 nanoseconds, a number of 19 digits, so a
    // present-day clock value cannot be shorter. A count in microseconds would have 16 and fail.
    ASSERT_GE(id.size(), 19u) << "Unix nanoseconds";
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(BodyJSON(r)["request_id"], id);
  }
  // Error answers carry it too.
  EXPECT_EQ(engine_.Handle(Req("GET", "/nowhere", {{"X-Request-ID", "r1"}}))
                .headers.Value("X-Request-ID"),
            "r1");
}

TEST_F(ApiMiddlewareTest, SecurityHeadersOnEveryAnswer) {
  // The three paths give a normal answer, a 404 for an unknown route and a 500 from recovery, so
  // the headers must be set on error answers too.
  for (const std::string path : {"/ok", "/nowhere", "/boom"}) {
    SCOPED_TRACE(path);
    auto r = engine_.Handle(Req("GET", path));
    EXPECT_EQ(r.status, path == "/ok" ? 200 : path == "/boom" ? 500 : 404);
    // Collects the security headers in the order they were sent and skips the rest, such as
    // Content-Type. A header sent twice would appear twice here and fail the comparison.
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& [name, value] : r.headers.Entries()) {
      for (const auto& h : kSecurityHeaders) {
        if (name == h.name) got.emplace_back(name, value);
      }
    }
    // Names and values are written out instead of being taken from kSecurityHeaders, so a change
    // to that table makes this test fail.
    std::vector<std::pair<std::string, std::string>> want = {
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Strict-Transport-Security", "max-age=31536000; includeSubDomains"},
        {"X-XSS-Protection", "1; mode=block"},
        {"Content-Security-Policy",
         "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' "
         "'unsafe-inline'; img-src 'self' data:; connect-src 'self' ws: wss:; frame-ancestors "
         "'none'"},
        {"Referrer-Policy", "strict-origin-when-cross-origin"},
        {"Permissions-Policy", "camera=(), microphone=(), geolocation=(), payment=()"},
    };
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace qv::api
