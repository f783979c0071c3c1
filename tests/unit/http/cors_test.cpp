// CORS settings validation and the middleware's answers to preflights and
// simple requests.
#include "http/cors.h"

#include <gtest/gtest.h>

#include "http/engine.h"

namespace qv::http {
namespace {

CorsSettings PanelSettings() {
  CorsSettings s;
  s.allow_origins = {"http://localhost", "https://panel.example", "http://*.lan"};
  s.allow_methods = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  s.allow_headers = {"Origin", "Content-Type", "Accept", "Authorization", "X-API-Version"};
  s.expose_headers = {"Content-Length", "X-API-Version", "Deprecation", "Link"};
  s.allow_credentials = true;
  return s;
}

TEST(HttpCorsTest, ValidateOrigins) {
  const std::string kBad = "bad origin: origins must contain '*' or include http://,https://";
  struct Row {
    const char* name;
    std::vector<std::string> origins;
    std::string want;  // "" = valid
  };
  const Row rows[] = {
      {"schemes", {"http://a", "https://b:8443"}, ""},
      {"wildcard", {"*"}, ""},
      {"pattern", {"https://*.example"}, ""},
      {"no scheme", {"panel.example"}, kBad},
      {"empty item from a stray comma", {"http://a", ""}, kBad},
      {"other scheme", {"ftp://a"}, kBad},
      {"scheme is case-sensitive", {"HTTP://a"}, kBad},
      {"two stars", {"http://*.*.x"}, "bad origin: only one '*' is allowed in http://*.*.x"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    CorsSettings s;
    s.allow_origins = r.origins;
    auto ok = Validate(s);
    if (r.want.empty()) {
      EXPECT_TRUE(ok.has_value());
    } else {
      ASSERT_FALSE(ok.has_value());
      EXPECT_EQ(ok.error(), r.want);
      EXPECT_FALSE(Cors(s).has_value());
    }
  }
}

TEST(HttpCorsTest, PreflightAndSimpleRequests) {
  Engine e;
  auto mw = Cors(PanelSettings());
  ASSERT_TRUE(mw.has_value());
  e.Use(*mw);
  e.GET("/api/x", [](Context& c) { c.String(200, "x"); });

  struct Row {
    const char* name;
    const char* method;
    const char* origin;  // nullptr: no Origin
    int status;
    const char* allow_origin;  // expected ACAO, "" = absent
  };
  const Row rows[] = {
      {"preflight allowed", "OPTIONS", "https://panel.example", 204, "https://panel.example"},
      {"preflight by pattern", "OPTIONS", "http://nas.lan", 204, "http://nas.lan"},
      {"preflight denied", "OPTIONS", "https://evil.example", 403, ""},
      {"simple allowed", "GET", "http://localhost", 200, "http://localhost"},
      {"origin compared without case", "GET", "HTTPS://Panel.Example", 200,
       "HTTPS://Panel.Example"},
      {"simple denied", "GET", "https://evil.example", 403, ""},
      {"no origin", "GET", nullptr, 200, ""},
      {"same origin as Host", "GET", "http://api.test", 200, ""},
      {"options without origin goes on to 404", "OPTIONS", nullptr, 404, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Request req;
    req.method = r.method;
    req.target = "/api/x";
    req.headers.Set("Host", "api.test");
    if (r.origin) req.headers.Set("Origin", r.origin);
    Response res = e.Handle(req);
    EXPECT_EQ(res.status, r.status);
    EXPECT_EQ(res.headers.Value("Access-Control-Allow-Origin"), r.allow_origin);
  }

  Request pre;
  pre.method = "OPTIONS";
  pre.target = "/api/anything";
  pre.headers.Set("Origin", "https://panel.example");
  pre.headers.Set("Access-Control-Request-Method", "PUT");
  Response p = e.Handle(pre);
  EXPECT_EQ(p.status, 204);
  EXPECT_EQ(p.BodyText(), "");
  EXPECT_EQ(p.headers.Value("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(p.headers.Value("Access-Control-Allow-Methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
  EXPECT_EQ(p.headers.Value("Access-Control-Allow-Headers"),
            "Origin,Content-Type,Accept,Authorization,X-API-Version");
  EXPECT_FALSE(p.headers.Has("Access-Control-Max-Age"));
  EXPECT_EQ(p.headers.Values("Vary").size(), 3u);

  Request simple;
  simple.target = "/api/x";
  simple.headers.Set("Origin", "https://panel.example");
  Response s = e.Handle(simple);
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.headers.Value("Access-Control-Expose-Headers"),
            "Content-Length,X-API-Version,Deprecation,Link");
  EXPECT_EQ(s.headers.Value("Vary"), "Origin");
  EXPECT_EQ(s.headers.Value("Access-Control-Allow-Credentials"), "true");
  EXPECT_FALSE(s.headers.Has("Access-Control-Allow-Methods"));
}

TEST(HttpCorsTest, AllOriginsAndMaxAge) {
  CorsSettings s;
  s.allow_origins = {"*"};
  s.allow_methods = {"get", "GET"};
  s.max_age = std::chrono::seconds(600);
  Engine e;
  e.Use(*Cors(s));
  Request pre;
  pre.method = "OPTIONS";
  pre.target = "/x";
  pre.headers.Set("Origin", "https://anyone.example");
  Response p = e.Handle(pre);
  EXPECT_EQ(p.status, 204);
  EXPECT_EQ(p.headers.Value("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(p.headers.Value("Access-Control-Allow-Methods"), "GET");
  EXPECT_EQ(p.headers.Value("Access-Control-Max-Age"), "600");
  EXPECT_FALSE(p.headers.Has("Vary"));
}

}  // namespace
}  // namespace qv::http
