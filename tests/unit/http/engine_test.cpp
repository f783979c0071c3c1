// The request pipeline without sockets (Engine::Handle): not-found and
// method-not-allowed answers, middleware order and abort, groups, parameter
// and query decoding, crash recovery, body limits, JSON binding and
// rendering, the key/value store, WebSocket handshake refusals.
#include "http/engine.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "../test_support.h"
#include "http/recovery.h"
#include "http/websocket.h"
#include "logging/logger.h"

namespace qv::http {
namespace {

Request Req(std::string method, std::string target, std::vector<Headers::Entry> headers = {},
            std::string body = "") {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers.Set("Host", "api.test");
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  r.body = std::move(body);
  return r;
}

using qv::testing::LogCapture;

TEST(HttpEngineTest, UnmatchedPathAnswersPlain404) {
  Engine e;
  e.GET("/known", [](Context& c) { c.String(200, "ok"); });
  Response r = e.Handle(Req("GET", "/unknown"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.BodyText(), "404 page not found");
  EXPECT_EQ(r.headers.Value("Content-Type"), "text/plain; charset=utf-8");
}

TEST(HttpEngineTest, MethodNotAllowedAnswersLikeNotFoundByDefault) {
  Engine e;
  e.GET("/thing", [](Context& c) { c.String(200, "ok"); });
  Response r = e.Handle(Req("DELETE", "/thing"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.BodyText(), "404 page not found");

  e.SetHandleMethodNotAllowed(true);
  Response r405 = e.Handle(Req("DELETE", "/thing"));
  EXPECT_EQ(r405.status, 405);
  EXPECT_EQ(r405.BodyText(), "405 method not allowed");
  EXPECT_EQ(r405.headers.Value("Allow"), "GET");
}

TEST(HttpEngineTest, MiddlewareOrderAndAbort) {
  Engine e;
  std::vector<std::string> trace;
  auto mw = [&](std::string name) {
    return [&trace, name](Context& c) {
      trace.push_back(name + ">");
      c.Next();
      trace.push_back("<" + name);
    };
  };
  e.Use(mw("engine"));
  auto g = e.Group("/g", {mw("group")});
  auto inner = g.Group("/inner");
  inner.Use(mw("inner"));
  inner.GET("/x", mw("route"), [&](Context& c) {
    trace.push_back("handler");
    c.String(200, "done");
  });
  inner.GET(
      "/stop",
      [&](Context& c) {
        trace.push_back("guard");
        c.AbortWithStatusJSON(403, {{"error", "no"}});
      },
      [&](Context&) { trace.push_back("must not run"); });

  Response r = e.Handle(Req("GET", "/g/inner/x"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(trace, (std::vector<std::string>{"engine>", "group>", "inner>", "route>", "handler",
                                             "<route", "<inner", "<group", "<engine"}));

  trace.clear();
  Response stopped = e.Handle(Req("GET", "/g/inner/stop"));
  EXPECT_EQ(stopped.status, 403);
  EXPECT_EQ(stopped.BodyText(), R"({"error":"no"})");
  EXPECT_EQ(trace, (std::vector<std::string>{"engine>", "group>", "inner>", "guard", "<inner",
                                             "<group", "<engine"}));
}

TEST(HttpEngineTest, EngineMiddlewareRunsForUnmatchedRequests) {
  Engine e;
  e.Use([](Context& c) {
    c.Header("X-Frame-Options", "DENY");
    if (c.Method() == "OPTIONS") {
      c.AbortWithStatus(204);
      return;
    }
    c.Next();
  });
  Response nf = e.Handle(Req("GET", "/missing"));
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.headers.Value("X-Frame-Options"), "DENY");
  Response pre = e.Handle(Req("OPTIONS", "/api/anything"));
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.BodyText(), "");
}

TEST(HttpEngineTest, GroupMiddlewareIsFixedWhenTheRouteIsRegistered) {
  Engine e;
  auto g = e.Group("/api");
  g.GET("/before", [](Context& c) { c.String(200, "plain"); });
  g.Use([](Context& c) { c.AbortWithStatus(401); });
  g.GET("/after", [](Context& c) { c.String(200, "plain"); });
  EXPECT_EQ(e.Handle(Req("GET", "/api/before")).status, 200);
  EXPECT_EQ(e.Handle(Req("GET", "/api/after")).status, 401);
}

TEST(HttpEngineTest, PathParamsAreDecoded) {
  Engine e;
  e.GET("/files/:name", [](Context& c) { c.String(200, c.Param("name") + "|" + c.FullPath()); });
  e.GET("/static/*path", [](Context& c) { c.String(200, c.Param("path")); });
  struct Row {
    const char* name;
    const char* target;
    int status;
    const char* body;
  };
  const Row rows[] = {
      {"blank and plus", "/files/a%20b+c.txt", 200, "a b+c.txt|/files/:name"},
      {"encoded slash stays in the segment", "/files/x%2Fy", 200, "x/y|/files/:name"},
      {"utf-8", "/files/%C3%A9t%C3%A9", 200, "\xC3\xA9t\xC3\xA9|/files/:name"},
      {"wildcard decoded", "/static/css/a%20b.css", 200, "/css/a b.css"},
      {"malformed escape", "/files/%zz", 400, "400 Bad Request"},
      {"truncated escape", "/files/abc%2", 400, "400 Bad Request"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Response r = e.Handle(Req("GET", row.target));
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.BodyText(), row.body);
  }
}

TEST(HttpEngineTest, QueryPresentButEmptyDiffersFromAbsent) {
  Engine e;
  e.GET("/q", [](Context& c) {
    auto show = [&](std::string_view k) {
      auto v = c.Query(k);
      return v ? "[" + *v + "]" : std::string("absent");
    };
    c.String(200, show("a") + " " + show("b") + " " + show("c") + " " + show("d") + " " +
                      c.DefaultQuery("d", "dflt") + " " + c.DefaultQuery("b", "dflt") + " " +
                      std::to_string(c.QueryArray("m").size()) + " " + c.RawQuery());
  });
  Response r = e.Handle(Req("GET", "/q?a=1+2%21&b=&c&m=x&m=y"));
  EXPECT_EQ(r.BodyText(), "[1 2!] [] [] absent dflt  2 a=1+2%21&b=&c&m=x&m=y");
}

TEST(HttpEngineTest, TrailingSlashRedirects) {
  Engine e;
  e.GET("/health", [](Context& c) { c.String(200, "ok"); });
  e.POST("/dir/", [](Context& c) { c.String(200, "ok"); });
  Response get = e.Handle(Req("GET", "/health/?x=1"));
  EXPECT_EQ(get.status, 301);
  EXPECT_EQ(get.headers.Value("Location"), "/health?x=1");
  Response post = e.Handle(Req("POST", "/dir"));
  EXPECT_EQ(post.status, 307);
  EXPECT_EQ(post.headers.Value("Location"), "/dir/");
  // A redirect to "//host" would send the browser elsewhere: answered 404.
  e.GET("//evil.example", [](Context& c) { c.String(200, "x"); });
  EXPECT_EQ(e.Handle(Req("GET", "//evil.example/")).status, 404);

  e.SetRedirectTrailingSlash(false);
  EXPECT_EQ(e.Handle(Req("GET", "/health/")).status, 404);
}

TEST(HttpEngineTest, ExceptionGives500AndTheNextRequestIsServed) {
  LogCapture logs(/*json=*/false);
  for (bool with_recovery : {true, false}) {
    SCOPED_TRACE(with_recovery ? "Recovery middleware" : "engine safety net");
    logs.Clear();
    Engine e;
    if (with_recovery) e.Use(Recovery());
    e.GET("/boom", [](Context&) { throw std::runtime_error("disk on fire"); });
    e.GET("/late", [](Context& c) {
      c.String(202, "partial");
      throw std::runtime_error("after writing");
    });
    e.GET("/ok", [](Context& c) { c.String(200, "fine"); });

    Response boom = e.Handle(Req("GET", "/boom?token=secret"));
    EXPECT_EQ(boom.status, 500);
    EXPECT_EQ(boom.BodyText(), "");
    const std::vector<std::string> lines = logs.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("disk on fire"), std::string::npos);
    EXPECT_NE(lines[0].find("/boom"), std::string::npos);
    EXPECT_EQ(lines[0].find("secret"), std::string::npos) << "query must not be logged";

    Response late = e.Handle(Req("GET", "/late"));
    EXPECT_EQ(late.status, 202) << "an answer already written is kept";
    EXPECT_EQ(late.BodyText(), "partial");

    Response ok = e.Handle(Req("GET", "/ok"));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.BodyText(), "fine");
  }
}

TEST(HttpEngineTest, JSONBodyOverTheLimitGets413) {
  Engine e;
  e.SetDefaultBodyLimit(16);
  bool handler_went_on = false;
  e.POST("/j", [&](Context& c) {
    auto body = c.ShouldBindJSON();
    if (!body) {
      EXPECT_EQ(body.error().kind, BindErrorKind::kBody);
      EXPECT_EQ(body.error().body_kind, BodyErrorKind::kTooLarge);
      c.String(400, "handler answer");  // ignored: the 413 was written
      return;
    }
    handler_went_on = true;
    c.JSON(200, *body);
  });
  e.POST("/big", [](Context& c) {
     auto b = c.Body();
     if (b) c.String(200, std::to_string(b->size()));
   }).BodyLimit(1 << 20);

  Response small = e.Handle(Req("POST", "/j", {}, R"({"a":1})"));
  EXPECT_EQ(small.status, 200);
  EXPECT_TRUE(handler_went_on);

  Response big = e.Handle(Req("POST", "/j", {}, R"({"a":"0123456789abcdef"})"));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.BodyText(), "request body too large: the limit is 16 bytes");
  EXPECT_TRUE(big.close);

  Response raised = e.Handle(Req("POST", "/big", {}, std::string(1000, 'x')));
  EXPECT_EQ(raised.status, 200);
  EXPECT_EQ(raised.BodyText(), "1000");

  e.SetBodyTooLargeResponder([](Context& c, uint64_t limit) {
    c.JSON(413, nlohmann::ordered_json{{"code", "PAYLOAD_TOO_LARGE"}, {"limit", limit}});
  });
  Response custom = e.Handle(Req("POST", "/j", {}, std::string(17, ' ')));
  EXPECT_EQ(custom.status, 413);
  EXPECT_EQ(custom.BodyText(), R"({"code":"PAYLOAD_TOO_LARGE","limit":16})");
}

TEST(HttpEngineTest, ReadBodyWithTheHandlersOwnCapAnswersNothing) {
  Engine e;
  e.POST("/hook", [](Context& c) {
    auto body = c.ReadBody(8);
    if (!body) return c.String(400, "Failed to read webhook body");
    c.String(200, std::string(*body));
  });
  EXPECT_EQ(e.Handle(Req("POST", "/hook", {}, "12345678")).BodyText(), "12345678");
  Response over = e.Handle(Req("POST", "/hook", {}, "123456789"));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.BodyText(), "Failed to read webhook body");
}

TEST(HttpEngineTest, ReadMultipartFormWithTheHandlersOwnCapAnswersNothing) {
  auto form = [](size_t content) {
    return "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\n" +
           std::string(content, 'x') + "\r\n--b--\r\n";
  };
  const std::string small = form(10);
  const uint64_t cap = small.size() + 5;
  Engine e;
  e.POST("/upload", [cap](Context& c) {
     auto f = c.ReadMultipartForm(cap);
     if (!f) {
       return c.String(f.error().kind == BodyErrorKind::kTooLarge ? 413 : 400, "own answer");
     }
     const FileHeader* file = (*f)->File("file");
     c.String(200, file ? std::to_string(file->size) : "none");
   }).BodyLimit(kNoBodyLimit);
  const std::vector<Headers::Entry> type = {{"Content-Type", "multipart/form-data; boundary=b"}};
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"under the cap", small, 200, "10"},
      {"at the cap", form(15), 200, "15"},
      {"one past the cap", form(16), 413, "own answer"},
      {"far past the cap", form(100000), 413, "own answer"},
      {"not a form", "plain", 400, "own answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = e.Handle(Req("POST", "/upload", type, c.body));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.BodyText(), c.answer);
  }
  // Under a route limit below the handler's cap, the route limit answers as it always does.
  e.POST("/small", [](Context& c) {
     auto f = c.ReadMultipartForm(1 << 20);
     if (!f && !c.Written()) c.String(400, "own answer");
   }).BodyLimit(16);
  Response limited = e.Handle(Req("POST", "/small", type, small));
  EXPECT_EQ(limited.status, 413);
  EXPECT_EQ(limited.BodyText(), "request body too large: the limit is 16 bytes");
}

TEST(HttpEngineTest, StreamBodyHandsOverPiecesAndRefusesASecondRead) {
  Engine e;
  e.PUT("/up", [](Context& c) {
     std::string got;
     auto n = c.StreamBody([&](std::string_view piece) {
       got += piece;
       return true;
     });
     ASSERT_TRUE(n.has_value());
     auto again = c.Body();
     ASSERT_FALSE(again.has_value());
     EXPECT_EQ(again.error().kind, BodyErrorKind::kConsumed);
     c.String(200, std::to_string(*n) + ":" + got.substr(0, 3));
   }).BodyLimit(kNoBodyLimit);
  Response r = e.Handle(Req("PUT", "/up", {}, std::string(200000, 'z')));
  EXPECT_EQ(r.BodyText(), "200000:zzz");
}

TEST(HttpEngineTest, BindJSONValidationMessages) {
  static const FieldSpec kFields[] = {{"code", JSONType::kString, true},
                                      {"count", JSONType::kInteger},
                                      {"flag", JSONType::kBoolean}};
  Engine e;
  e.POST("/bind", [](Context& c) {
    auto v = c.BindJSON(kFields);
    if (!v) return;
    c.JSON(200, *v);
  });
  struct Row {
    const char* name;
    const char* body;
    int status;
    const char* answer;
  };
  const Row rows[] = {
      {"ok", R"({"code":"123456","count":2})", 200, R"({"code":"123456","count":2})"},
      {"missing", R"({"count":2})", 400, R"(field "code" is required)"},
      {"empty text counts as missing", R"({"code":""})", 400, R"(field "code" is required)"},
      {"wrong type", R"({"code":"1","count":1.5})", 400, R"(field "count" must be an integer)"},
      {"not an object", R"([1,2])", 400, "request body must be a JSON object"},
      {"empty body", "", 400, "request body is empty"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Response r = e.Handle(Req("POST", "/bind", {{"Content-Type", "application/json"}}, row.body));
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.BodyText(), row.answer);
  }
  Response syntax = e.Handle(Req("POST", "/bind", {}, "{\"code\":"));
  EXPECT_EQ(syntax.status, 400);
  EXPECT_EQ(syntax.BodyText().rfind("invalid JSON", 0), 0u) << syntax.BodyText();

  std::string deep(5000, '[');
  Response nested = e.Handle(Req("POST", "/bind", {}, deep));
  EXPECT_EQ(nested.status, 400);
}

TEST(HttpEngineTest, JSONRenderingAndWrittenFlag) {
  Engine e;
  e.GET("/j", [](Context& c) {
    EXPECT_FALSE(c.Written());
    c.Status(201);
    EXPECT_FALSE(c.Written());
    nlohmann::ordered_json rec;
    rec["zeta"] = "<b>&";
    rec["alpha"] = 1;
    c.JSON(201, rec);
    EXPECT_TRUE(c.Written());
    c.String(500, "ignored");
  });
  e.GET("/map", [](Context& c) { c.JSON(200, nlohmann::json{{"zeta", 1}, {"alpha", 2}}); });
  e.GET("/status", [](Context& c) { c.Status(204); });
  Response r = e.Handle(Req("GET", "/j"));
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.headers.Value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.BodyText(), R"({"zeta":"\u003cb\u003e\u0026","alpha":1})");
  EXPECT_EQ(e.Handle(Req("GET", "/map")).BodyText(), R"({"alpha":2,"zeta":1})");
  Response s = e.Handle(Req("GET", "/status"));
  EXPECT_EQ(s.status, 204);
  EXPECT_EQ(s.BodyText(), "");
}

TEST(HttpEngineTest, StoreAndRequestAccessors) {
  Engine e;
  e.Use([](Context& c) {
    c.Set("user_id", int64_t{42});
    c.Set("user_role", std::string("admin"));
    c.Set("small", 7);
    c.Next();
  });
  e.GET("/me", [](Context& c) {
    EXPECT_EQ(c.GetInt64("user_id"), 42);
    EXPECT_EQ(c.GetInt64("small"), 7);
    EXPECT_EQ(c.GetString("user_role"), "admin");
    EXPECT_FALSE(c.GetInt64("user_role").has_value()) << "wrong type is absent";
    EXPECT_FALSE(c.GetString("missing").has_value());
    EXPECT_EQ(c.GetHeader("x-custom"), "v1");
    EXPECT_FALSE(c.RequestHeader("X-None").has_value());
    EXPECT_EQ(c.ContentType(), "application/json");
    EXPECT_EQ(c.ContentLength(), uint64_t{0});
    EXPECT_EQ(c.Cookie("sid"), "a b");
    EXPECT_FALSE(c.Cookie("nope").has_value());
    auto creds = c.BasicAuth();
    ASSERT_TRUE(creds.has_value());
    EXPECT_EQ(creds->user, "Aladdin");
    EXPECT_EQ(creds->password, "open sesame");
    c.Header("X-One", "1");
    c.AddHeader("X-Two", "a");
    c.AddHeader("X-Two", "b");
    c.Header("X-One", "");  // removes
    c.String(200, c.ClientIP());
  });
  Response r = e.Handle(Req("GET", "/me",
                            {{"X-Custom", "v1"},
                             {"Content-Type", "Application/JSON; charset=utf-8"},
                             {"Cookie", "other=1; sid=a+b"},
                             {"Authorization", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.BodyText(), "192.0.2.1");
  EXPECT_FALSE(r.headers.Has("X-One"));
  EXPECT_EQ(r.headers.Values("X-Two").size(), 2u);
}

TEST(HttpEngineTest, UrlEncodedForm) {
  Engine e;
  e.POST("/form", [](Context& c) {
    c.String(200, c.PostForm("grant_type").value_or("absent") + "|" +
                      c.DefaultPostForm("scope", "none") + "|" +
                      (c.PostForm("empty") ? "present" : "absent") + "|" +
                      c.PostForm("inquery").value_or("absent"));
  });
  Response r = e.Handle(Req("POST", "/form?inquery=1",
                            {{"Content-Type", "application/x-www-form-urlencoded"}},
                            "grant_type=authorization_code&empty=&redirect_uri=http%3A%2F%2Fx"));
  EXPECT_EQ(r.BodyText(), "authorization_code|none|present|absent");
}

TEST(HttpEngineTest, MultipartFormAndFiles) {
  Engine e;
  e.POST("/upload", [](Context& c) {
     const FileHeader* f = c.FormFile("file");
     if (!f) return c.String(400, "no file");
     auto content = f->ReadAll();
     c.String(200, c.PostForm("note").value_or("-") + "|" + f->filename + "|" +
                       (content ? *content : "?"));
   }).BodyLimit(kNoBodyLimit);
  std::string body =
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"note\"\r\n\r\n"
      "hello\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"dir/a.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n"
      "line1\r\nline2\r\n"
      "--XyZ--\r\n";
  Response r = e.Handle(
      Req("POST", "/upload", {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, body));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.BodyText(), "hello|a.txt|line1\r\nline2");

  Response bad = e.Handle(Req("POST", "/upload", {{"Content-Type", "text/plain"}}, body));
  EXPECT_EQ(bad.BodyText(), "no file");
}

TEST(HttpEngineTest, MultipartOverTheRouteLimitGets413) {
  Engine e;
  e.POST("/upload", [](Context& c) {
     auto f = c.MultipartForm();
     if (!f) return;  // 413 already written
     c.String(200, "parsed");
   }).BodyLimit(64);
  std::string body = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n" +
                     std::string(200, 'x') + "\r\n--b--\r\n";
  Response r =
      e.Handle(Req("POST", "/upload", {{"Content-Type", "multipart/form-data; boundary=b"}}, body));
  EXPECT_EQ(r.status, 413);
}

TEST(HttpEngineTest, WebSocketHandshakeChecks) {
  Engine e;
  auto upgrade = [](WebSocketOptions opts) {
    return [opts](Context& c) {
      auto ok = c.UpgradeWebSocket(opts, [](WebSocketStream) {});
      if (!ok) {
        EXPECT_FALSE(ok.error().empty());
      }
    };
  };
  e.GET("/ws", upgrade({}));
  e.POST("/ws", upgrade({}));
  e.GET("/ws-strict", upgrade({.check_origin = [](const Context&) { return false; }}));
  std::vector<Headers::Entry> good = {{"Connection", "keep-alive, Upgrade"},
                                      {"Upgrade", "websocket"},
                                      {"Sec-WebSocket-Version", "13"},
                                      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  auto with = [&](std::vector<Headers::Entry> extra) {
    auto h = good;
    for (auto& x : extra) h.push_back(x);
    return h;
  };
  struct Row {
    const char* name;
    const char* method;
    const char* path;
    std::vector<Headers::Entry> headers;
    int status;
    const char* body;
  };
  const Row rows[] = {
      {"accepted", "GET", "/ws", good, 101, ""},
      {"same origin", "GET", "/ws", with({{"Origin", "http://api.test"}}), 101, ""},
      {"foreign origin", "GET", "/ws", with({{"Origin", "http://evil.example"}}), 403, "Forbidden"},
      {"hook refuses", "GET", "/ws-strict", good, 403, "Forbidden"},
      {"not a handshake", "GET", "/ws", {}, 400, "Bad Request"},
      {"wrong method", "POST", "/ws", good, 405, "Method Not Allowed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Response r = e.Handle(Req(row.method, row.path, row.headers));
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.upgraded, row.status == 101);
    EXPECT_EQ(r.BodyText(), row.body);
  }
}

TEST(HttpEngineTest, RouteErrorsAreCollected) {
  Engine e;
  e.GET("/a/:id", [](Context&) {});
  e.GET("/a/:id", [](Context&) {});
  e.GET("/a/:other/x", [](Context&) {});
  EXPECT_EQ(e.RouteErrors().size(), 2u);
  EXPECT_EQ(e.Routes().size(), 1u);
}

}  // namespace
}  // namespace qv::http
