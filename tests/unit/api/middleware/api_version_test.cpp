// Version negotiation: normalisation and Accept tables, the legacy prefix's version choice,
// refusal and deprecation headers, and the fixed-version prefix that ignores what is asked.
#include "api/middleware/api_version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/engine.h"

namespace qv::api {
namespace {

// Tests version negotiation from the text helpers up to two mounted prefixes. Tables cover
// normalisation, the Accept header and the successor path; the fixture then serves the same echo
// handler under /api, where a request may ask for a version, and under /api/v1, where the version
// is fixed. The echo returns the version that the middleware left in the context, so the body
// shows what was chosen and the headers show what the client is told. A refused version is
// answered by the middleware with a JSON error in place of the echo.
TEST(ApiVersionNormalizeTest, Table) {
  struct Row {
    std::string name, input, want;
  };
  // Outer blanks are trimmed before "version=" and the quotes are removed, and not again
  // afterwards: "version= 1" leaves " 1", which is not all digits and so gets no "v". Only a pure
  // number gains the prefix, as in "12" to "v12".
  const std::vector<Row> rows = {
      {"bare digit", "1", "v1"},
      {"upper case", "V1", "v1"},
      {"lower", "v1", "v1"},
      {"blanks around", "  v2 \t", "v2"},
      {"version= with quotes", "version=\"1\"", "v1"},
      {"Version= upper", "Version=1", "v1"},
      {"quotes only", "\"\"", ""},
      {"quoted word", "\"beta\"", "beta"},
      {"word unchanged", "beta", "beta"},
      {"empty", "", ""},
      {"blank", "   ", ""},
      {"multi digit", "12", "v12"},
      {"blank after version= stays", "version= 1", " 1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(normalizeAPIVersion(r.input), r.want);
  }
}

TEST(ApiVersionAcceptTest, Table) {
  struct Row {
    std::string name, header, want;
  };
  // Items are read from left to right and the first one that names a version decides, so
  // "text/html;version=4" wins over a vendor type after it. Inside one item the vendor type wins
  // over the parameter. An empty result means that no version was asked for, which is not an
  // error.
  const std::vector<Row> rows = {
      {"vendor v1", "application/vnd.quorvelane.v1+json", "v1"},
      {"vendor without v", "application/vnd.quorvelane.2+json", "v2"},
      {"vendor upper case", "Application/VND.Quorvelane.V3+JSON", "v3"},
      {"vendor inside params", "application/vnd.quorvelane.v1+json; q=0.9", "v1"},
      {"version parameter on json", "application/json; version=1", "v1"},
      {"version parameter quoted", "application/json;version=\"2\"", "v2"},
      {"plain json", "application/json", ""},
      {"empty", "", ""},
      {"blank item skipped", " , application/vnd.quorvelane.v1+json", "v1"},
      {"first hit wins", "text/html;version=4, application/vnd.quorvelane.v1+json", "v4"},
      {"later item", "text/html, application/json; version=1", "v1"},
      {"vendor beats its own parameter", "application/vnd.quorvelane.v1+json;version=2", "v1"},
      {"unrelated vendor", "application/vnd.other.v1+json", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(apiVersionFromAcceptHeader(r.header), r.want);
  }
}

TEST(ApiVersionSuccessorPathTest, Table) {
  struct Row {
    std::string input, want;
  };
  // The rest of the path is kept only when "/api" is a whole segment: "/api/auth/session" becomes
  // "/api/v1/auth/session". "/apix/y" merely begins with the same letters and gets the bare
  // "/api/v1", as does any other path in the table outside the prefix.
  const std::vector<Row> rows = {
      {"/api", "/api/v1"}, {"/api/", "/api/v1/"},  {"/api/auth/session", "/api/v1/auth/session"},
      {"/ap", "/api/v1"},  {"/apix/y", "/api/v1"}, {"/other/path", "/api/v1"},
      {"", "/api/v1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.input);
    EXPECT_EQ(legacySuccessorPath(r.input), r.want);
  }
}

// VersionEngine mounts one echo route under each prefix; the handler reports the context's
// "api_version".
class ApiVersionMiddlewareTest : public ::testing::Test {
 protected:
  ApiVersionMiddlewareTest() {
    auto echo = [](http::Context& c) {
      // The marker makes a middleware that sets no version visible in the body, where an empty
      // string could be overlooked.
      c.String(200, c.GetString("api_version").value_or("<unset>"));
    };
    // The argument is the version used when a request names none.
    auto legacy = engine_.Group("/api", {APIVersionMiddleware("v1")});
    legacy.GET("/auth/session", echo);
    auto v1 = engine_.Group("/api/v1", {ForceAPIVersion("v1")});
    v1.GET("/auth/session", echo);
  }

  // Headers are added, not set, so a repeated name keeps all its values. The method stays at the
  // Request default, which the GET routes answer.
  http::Response Get(std::string target, std::vector<http::Headers::Entry> headers = {}) {
    http::Request r;
    r.target = std::move(target);
    r.headers.Set("Host", "localhost:8080");
    for (auto& [k, v] : headers) r.headers.Add(k, v);
    return engine_.Handle(std::move(r));
  }

  http::Engine engine_;
};

TEST_F(ApiVersionMiddlewareTest, LegacyPrefixChoosesSupportedVersion) {
  struct Row {
    std::string name;
    std::vector<http::Headers::Entry> headers;
  };
  // All rows end at v1 by different ways. In the last one the Accept header asks for v9, which
  // would be refused, so the 200 proves that X-API-Version is consulted first.
  const std::vector<Row> rows = {
      {"no header falls back", {}},
      {"X-API-Version 1", {{"X-API-Version", "1"}}},
      {"X-API-Version V1", {{"X-API-Version", "V1"}}},
      {"X-API-Version version=\"1\"", {{"X-API-Version", "version=\"1\""}}},
      {"vendor Accept", {{"Accept", "application/vnd.quorvelane.v1+json"}}},
      {"json with version=1", {{"Accept", "application/json; version=1"}}},
      {"plain json falls back", {{"Accept", "application/json"}}},
      {"header beats Accept",
       {{"X-API-Version", "1"}, {"Accept", "application/vnd.quorvelane.v9+json"}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto res = Get("/api/auth/session", r.headers);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.BodyText(), "v1");
    EXPECT_EQ(res.headers.Value("X-API-Version"), "v1");
    EXPECT_EQ(res.headers.Value("Deprecation"), "true");
    EXPECT_EQ(res.headers.Value("Link"), "</api/v1/auth/session>; rel=\"successor-version\"");
    // The answer depends on both request headers, so both must be named for caches, here as two
    // separate values in a fixed order.
    auto vary = res.headers.Values("Vary");
    ASSERT_EQ(vary.size(), 2u);
    EXPECT_EQ(vary[0], "Accept");
    EXPECT_EQ(vary[1], "X-API-Version");
  }
}

TEST_F(ApiVersionMiddlewareTest, LegacyPrefixRefusesUnsupportedVersion) {
  struct Row {
    std::string name;
    std::vector<http::Headers::Entry> headers;
    std::string want_body;
  };
  const std::vector<Row> rows = {
      {"X-API-Version 2",
       {{"X-API-Version", "2"}},
       R"({"error":"Unsupported API version","requested_version":"v2","supported":["v1"]})"},
      {"vendor Accept 2",
       {{"Accept", "application/vnd.quorvelane.2+json"}},
       R"({"error":"Unsupported API version","requested_version":"v2","supported":["v1"]})"},
      {"a word",
       {{"X-API-Version", "<beta>"}},
       R"({"error":"Unsupported API version","requested_version":"\u003cbeta\u003e",)"
       R"("supported":["v1"]})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto res = Get("/api/auth/session", r.headers);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.BodyText(), r.want_body);
    EXPECT_EQ(res.headers.Value("Content-Type"), "application/json; charset=utf-8");
    // A refusal carries neither the deprecation notice nor a version header, since no version was
    // chosen.
    EXPECT_FALSE(res.headers.Has("Deprecation"));
    EXPECT_FALSE(res.headers.Has("X-API-Version"));
  }
}

TEST_F(ApiVersionMiddlewareTest, SuccessorLinkDropsTheQuery) {
  auto res = Get("/api/auth/session?ticket=abc&x=1");
  EXPECT_EQ(res.status, 200);
  // The link is built from the path alone, so query values such as the ticket are not copied into
  // a response header.
  EXPECT_EQ(res.headers.Value("Link"), "</api/v1/auth/session>; rel=\"successor-version\"");
}

TEST_F(ApiVersionMiddlewareTest, FixedPrefixIgnoresRequestedVersion) {
  // Either of these headers would bring a 400 under the legacy prefix.
  auto res = Get("/api/v1/auth/session",
                 {{"X-API-Version", "2"}, {"Accept", "application/vnd.quorvelane.v7+json"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.BodyText(), "v1");
  EXPECT_EQ(res.headers.Value("X-API-Version"), "v1");
  EXPECT_FALSE(res.headers.Has("Deprecation"));
  EXPECT_FALSE(res.headers.Has("Link"));
  // Vary still names both headers, although they do not affect the choice here.
  EXPECT_EQ(res.headers.Values("Vary").size(), 2u);
}

}  // namespace
}  // namespace qv::api
