// The route table through Engine::Handle: every row under both prefixes and the root routes,
// the gates of each group, the CSRF switch, per-prefix limiters, the deprecation headers of the
// legacy prefix, host validation after version negotiation, and exclusion sets.
#include "api/routes.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "../db/db_test_util.h"
#include "../test_support.h"
#include "api/auth/session_cookie.h"
#include "api/auth/session_token.h"
#include "api/middleware/api_version.h"
#include "api_test_util.h"
#include "base/text.h"
#include "db/redis_client.h"
#include "../db/db_test_util.h"
#include "docs/openapi.h"
#include "services/system_metrics.h"

namespace qv::api {
namespace {

using namespace qv::api::testing;

constexpr std::string_view kUA = "route-table-test/1.0";

// Concrete fills a pattern's parameters and wildcard with sample values.
std::string Concrete(std::string_view pattern) {
  std::string out;
  for (const std::string& seg : base::Split(pattern, "/")) {
    if (!out.empty() || !seg.empty()) out += "/";
    if (!seg.empty() && (seg[0] == ':' || seg[0] == '*')) {
      out += "sample1";
    } else {
      out += seg;
    }
  }
  return out;
}

http::Request Call(std::string method, std::string target,
                   std::vector<http::Headers::Entry> headers = {}, std::string ip = "192.0.2.1") {
  headers.emplace_back("User-Agent", std::string(kUA));
  return Req(std::move(method), std::move(target), std::move(headers), std::move(ip));
}

// TestDeps are the subsystems the route tests build handlers from: a live host collector, and no
// database, Redis or hub (those handlers answer as the server does without them).
const Deps& TestDeps() {
  static services::MetricsCollector collector;
  static const SessionKey key = TestKey();
  static const Deps deps{.session_key = &key, .metrics = &collector};
  return deps;
}

// Environment every route test starts from: the built-in host set, CSRF on, no Redis.
class RouteEnv {
  ScopedEnv hosts_{"ALLOWED_HOSTS", std::nullopt};
  ScopedEnv csrf_{"CSRF_DISABLED", std::nullopt};
};

class ApiRoutesTableTest : public ::testing::Test {
 protected:
  ApiRoutesTableTest() { RegisterRoutes(engine_, TestDeps()); }
  qv::testing::LogCapture logs_;
  RouteEnv env_;
  SessionKey key_ = TestKey();
  http::Engine engine_;
};

TEST_F(ApiRoutesTableTest, EveryRowIsRegisteredUnderBothPrefixesAndTheRoot) {
  EXPECT_TRUE(engine_.RouteErrors().empty());
  std::set<std::pair<std::string, std::string>> want;
  for (const RouteRow& row : V1RouteTable(TestDeps())) {
    for (std::string prefix : {"/api", "/api/v1"}) {
      want.emplace(row.method, prefix + std::string(GroupPath(row.group)) + std::string(row.path));
    }
  }
  for (const RouteRow& row : RootRouteTable(TestDeps())) want.emplace(row.method, row.path);
  std::set<std::pair<std::string, std::string>> got;
  for (const auto& r : engine_.Routes()) got.emplace(r.method, r.path);
  EXPECT_EQ(got, want);
  EXPECT_EQ(engine_.Routes().size(), want.size());  // no duplicates
}

TEST_F(ApiRoutesTableTest, GatedRowsRefuseAnonymousCallersUnderBothPrefixes) {
  for (const RouteRow& row : V1RouteTable(TestDeps())) {
    if (row.group == RouteGroup::kPublic) continue;
    for (std::string prefix : {"/api", "/api/v1"}) {
      const std::string target = prefix + std::string(GroupPath(row.group)) + Concrete(row.path);
      SCOPED_TRACE(std::string(row.method) + " " + target);
      auto r = engine_.Handle(Call(std::string(row.method), target));
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(BodyJSON(r), Envelope("UNAUTHORIZED", "Unauthorized"));
    }
  }
}

TEST_F(ApiRoutesTableTest, BothPrefixesReachTheSameHandlerOnlyLegacyIsDeprecated) {
  auto legacy = engine_.Handle(Call("GET", "/api/public/csrf-token?x=1"));
  auto v1 = engine_.Handle(Call("GET", "/api/v1/public/csrf-token"));
  ASSERT_EQ(legacy.status, 200);
  ASSERT_EQ(v1.status, 200);
  EXPECT_TRUE(BodyJSON(legacy).contains("csrf_token"));
  EXPECT_TRUE(BodyJSON(v1).contains("csrf_token"));
  EXPECT_EQ(legacy.headers.Value("Deprecation"), "true");
  EXPECT_EQ(legacy.headers.Value("Link"), "</api/v1/public/csrf-token>; rel=\"successor-version\"");
  EXPECT_FALSE(v1.headers.Has("Deprecation"));
  EXPECT_FALSE(v1.headers.Has("Link"));
  for (const auto* r : {&legacy, &v1}) {
    EXPECT_EQ(r->headers.Value("X-API-Version"), "v1");
    EXPECT_EQ(r->headers.Value("X-Frame-Options"), "DENY");
    EXPECT_FALSE(r->headers.Value("X-Request-ID").empty());
  }
  // Anonymous callers of a gated group still learn of the deprecation.
  auto gated = engine_.Handle(Call("GET", "/api/auth/services"));
  EXPECT_EQ(gated.status, 401);
  EXPECT_EQ(gated.headers.Value("Deprecation"), "true");
}

TEST_F(ApiRoutesTableTest, HealthIgnoresHostWhilePrefixesValidateItAfterTheVersion) {
  auto foreign = [](std::string method, std::string target,
                    std::vector<http::Headers::Entry> extra = {}) {
    http::Request r = Call(std::move(method), std::move(target), std::move(extra));
    r.headers.Set("Host", "127.0.0.1:9090");
    return r;
  };
  EXPECT_EQ(engine_.Handle(foreign("GET", "/health/live")).status, 200);
  EXPECT_EQ(engine_.Handle(foreign("GET", "/health")).status, 200);
  EXPECT_FALSE(engine_.Handle(foreign("GET", "/health")).headers.Has("X-API-Version"));

  auto refused = engine_.Handle(foreign("GET", "/api/v1/public/openapi.yaml"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.BodyText(), "");

  auto version_first =
      engine_.Handle(foreign("GET", "/api/public/openapi.yaml", {{"X-API-Version", "2"}}));
  EXPECT_EQ(version_first.status, 400);
  EXPECT_EQ(BodyJSON(version_first)["requested_version"], "v2");
}

TEST_F(ApiRoutesTableTest, CheapRoutesRunInline) {
  for (const auto& [target, want] :
       std::vector<std::pair<std::string, bool>>{{"/health/live", true},
                                                 {"/health", false},
                                                 {"/health/ready", false},
                                                 {"/api/v1/public/openapi.yaml", true},
                                                 {"/api/public/openapi.yaml", true}}) {
    SCOPED_TRACE(target);
    auto prepared = engine_.Prepare(Call("GET", target));
    ASSERT_NE(prepared.route, nullptr);
    EXPECT_EQ(prepared.run_inline, want);
  }
}

// Quick-read rows skip the worker pool, except while the database is held by a long call and
// in a server whose session store goes to Redis.
TEST(ApiRoutesQuickReadTest, QuickReadRowsRunInlineUnlessTheDatabaseIsHeldOrRedisIsUsed) {
  qv::testing::LogCapture logs;
  RouteEnv env;
  db::testing::MigratedDB database;
  services::MetricsCollector collector;
  const SessionKey key = TestKey();
  const Deps local{.db = &database.db(), .session_key = &key, .metrics = &collector};
  http::Engine engine;
  RegisterRoutes(engine, local);
  auto inline_for = [&](http::Engine& e, const std::string& target) {
    auto prepared = e.Prepare(Call("GET", target));
    EXPECT_NE(prepared.route, nullptr) << target;
    return prepared.run_inline;
  };
  for (const auto& [target, want] : std::vector<std::pair<std::string, bool>>{
           {"/api/v1/auth/session", true},
           {"/api/auth/session", true},
           {"/api/v1/public/auth/setup/check", true},
           {"/api/v1/auth/system/metrics", false},
           {"/health", false}}) {
    EXPECT_EQ(inline_for(engine, target), want) << target;
  }

  // A transaction that goes on: requests that arrive meanwhile go to the pool.
  std::promise<void> release;
  std::promise<void> holding;
  std::thread writer([&] {
    auto ok = database.db().Transaction([&](db::Tx&) -> std::expected<void, db::Error> {
      holding.set_value();
      release.get_future().wait();
      return {};
    });
    EXPECT_TRUE(ok);
  });
  holding.get_future().wait();
  while (!database.db().HeldLongerThan(std::chrono::milliseconds(1))) std::this_thread::yield();
  EXPECT_FALSE(inline_for(engine, "/api/v1/auth/session"));
  release.set_value();
  writer.join();
  EXPECT_TRUE(inline_for(engine, "/api/v1/auth/session"));

  // With Redis (never contacted here) every such row stays on the pool.
  db::RedisClient redis(db::RedisOptions{.addr = "127.0.0.1:1"});
  Deps with_redis = local;
  with_redis.redis = &redis;
  http::Engine redis_engine;
  RegisterRoutes(redis_engine, with_redis);
  EXPECT_FALSE(inline_for(redis_engine, "/api/v1/auth/session"));
  EXPECT_FALSE(inline_for(redis_engine, "/api/v1/public/auth/setup/check"));
  EXPECT_TRUE(inline_for(redis_engine, "/health/live"));
}

TEST_F(ApiRoutesTableTest, UnknownPathsGetThePlainNotFound) {
  auto r = engine_.Handle(Call("GET", "/api/v1/auth/no-such-route"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.BodyText(), "404 page not found");
  EXPECT_EQ(r.headers.Value("X-Content-Type-Options"), "nosniff");
}

TEST(ApiRoutesDocTest, EveryRowUsesADeclaredTagAndASummary) {
  const std::set<std::string_view> tags(std::begin(docs::kOpenAPITags),
                                        std::end(docs::kOpenAPITags));
  std::vector<RouteRow> rows = V1RouteTable(TestDeps());
  for (RouteRow& row : RootRouteTable(TestDeps())) rows.push_back(std::move(row));
  for (const RouteRow& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + std::string(row.path));
    EXPECT_TRUE(tags.contains(row.doc.tag)) << row.doc.tag;
    EXPECT_FALSE(row.doc.summary.empty());
  }
}

TEST(ApiRoutesExclusionTest, ExcludedRowsAreNeitherRoutedNorDocumented) {
  qv::testing::LogCapture logs;
  RouteEnv env;
  const RouteExclusions excluded = {{RouteGroup::kPublic, "GET", "/csrf-token"}};
  auto rows = V1RouteTable(TestDeps(), excluded);
  for (const auto& row : rows) EXPECT_NE(row.path, "/csrf-token");
  EXPECT_EQ(rows.size() + 1, V1RouteTable(TestDeps()).size());

  http::Engine e;
  auto v1 = e.Group("/api/v1", {ForceAPIVersion("v1")});
  RegisterRouteTable(v1, rows, TestDeps());
  EXPECT_EQ(e.Handle(Call("GET", "/api/v1/public/csrf-token")).status, 404);
  auto doc = e.Handle(Call("GET", "/api/v1/public/openapi.yaml"));
  ASSERT_EQ(doc.status, 200);
  EXPECT_EQ(doc.BodyText().find("/public/csrf-token"), std::string::npos);
  EXPECT_NE(doc.BodyText().find("/public/openapi.yaml"), std::string::npos);
}

TEST(ApiRoutesTableOrderTest, GroupsComeInOrderAndKeepTheFeatureOrder) {
  qv::testing::LogCapture logs;
  RouteEnv env;
  const auto rows = V1RouteTable(TestDeps());
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front().path, "/openapi.yaml");
  for (size_t i = 1; i < rows.size(); ++i) {
    SCOPED_TRACE(std::string(rows[i].method) + " " + std::string(rows[i].path));
    EXPECT_LE(static_cast<int>(rows[i - 1].group), static_cast<int>(rows[i].group));
  }
}

TEST(ApiRoutesBodyLimitTest, ARowsOwnBodyLimitReplacesTheEngineDefault) {
  qv::testing::LogCapture logs;
  RouteEnv env;
  auto size = [](http::Context& c) {
    auto b = c.Body();
    if (b) c.String(200, std::to_string(b->size()));
  };
  const std::vector<RouteRow> rows = {
      {RouteGroup::kPublic,
       "POST",
       "/small",
       size,
       {"Auth", "stub"},
       RouteLimiter::kNone,
       {},
       false,
       /*body_limit=*/8},
      {RouteGroup::kPublic, "POST", "/default", size, {"Auth", "stub"}},
      {RouteGroup::kPublic,
       "POST",
       "/open",
       size,
       {"Auth", "stub"},
       RouteLimiter::kNone,
       {},
       false,
       http::kNoBodyLimit},
  };
  http::Engine e;
  e.SetDefaultBodyLimit(64);
  auto v1 = e.Group("/api/v1", {ForceAPIVersion("v1")});
  RegisterRouteTable(v1, rows, TestDeps());
  struct Case {
    std::string path;
    size_t bytes;
    int want;
  };
  const std::vector<Case> cases = {
      {"/small", 8, 200},    {"/small", 9, 413},     {"/default", 64, 200},
      {"/default", 65, 413}, {"/open", 100000, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.bytes));
    http::Request r = Call("POST", "/api/v1/public" + c.path);
    r.body = std::string(c.bytes, 'x');
    EXPECT_EQ(e.Handle(std::move(r)).status, c.want);
  }
}

// ---- Gates, CSRF and limiters on a stub table -------------------------------------------
//
// The same registration (RegisterRouteTable) with stub handlers, so the gates are exercised
// with a real session whatever handlers the table holds today.

class ApiRoutesGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.db()
                    .Exec("INSERT INTO users (id, username, role) VALUES (1, 'root', 'admin'), "
                          "(2, 'alice', 'user')")
                    .has_value());
  }

  // Build registers the stub table under both prefixes (reading the environment now) and a
  // login route that issues session tokens.
  void Build() {
    engine_ = std::make_unique<http::Engine>();
    auto stub = [](http::Context& c) { c.String(200, "stub"); };
    rows_ = {
        {RouteGroup::kPublic, "POST", "/auth/login", stub, {"Auth", "stub"}, RouteLimiter::kLogin},
        {RouteGroup::kPublic, "POST", "/auth/setup", stub, {"Auth", "stub"}, RouteLimiter::kLogin},
        {RouteGroup::kAuth, "GET", "/thing", stub, {"Auth", "stub"}},
        {RouteGroup::kAuth, "POST", "/thing", stub, {"Auth", "stub"}},
        {RouteGroup::kAdmin, "GET", "/thing", stub, {"Auth", "stub"}},
        {RouteGroup::kAdmin, "DELETE", "/thing/:id", stub, {"Auth", "stub"}},
    };
    auto legacy = engine_->Group("/api", {APIVersionMiddleware("v1")});
    const Deps deps{.db = &db_.db(), .session_key = &key_};
    RegisterRouteTable(legacy, rows_, deps);
    auto v1 = engine_->Group("/api/v1", {ForceAPIVersion("v1")});
    RegisterRouteTable(v1, rows_, deps);
    engine_->GET("/issue/:id", [this](http::Context& c) {
      auto token = createStandardJWT(key_, &db_.db(), std::stoll(c.Param("id")), c);
      c.String(token ? 200 : 500, token ? *token : token.error().message);
    });
  }

  std::string Session(int64_t user_id) {
    auto r = engine_->Handle(Call("GET", "/issue/" + std::to_string(user_id)));
    EXPECT_EQ(r.status, 200) << r.BodyText();
    return std::string(kSessionCookieName) + "=" + r.BodyText();
  }

  qv::testing::LogCapture logs_;
  db::testing::MigratedDB db_;
  RouteEnv env_;
  SessionKey key_ = TestKey();
  std::vector<RouteRow> rows_;
  std::unique_ptr<http::Engine> engine_;
};

TEST_F(ApiRoutesGateTest, GroupsAdmitWhomTheySay) {
  Build();
  const std::string admin = Session(1);
  const std::string user = Session(2);
  struct Row {
    std::string name, path, cookie;
    int want;
  };
  const std::vector<Row> rows = {
      {"anonymous on /auth", "/auth/thing", "", 401},
      {"anonymous on /admin", "/admin/thing", "", 401},
      {"user on /auth", "/auth/thing", user, 200},
      {"user on /admin", "/admin/thing", user, 403},
      {"admin on /auth", "/auth/thing", admin, 200},
      {"admin on /admin", "/admin/thing", admin, 200},
  };
  for (const auto& r : rows) {
    for (std::string prefix : {"/api", "/api/v1"}) {
      SCOPED_TRACE(r.name + " under " + prefix);
      std::vector<http::Headers::Entry> headers;
      if (!r.cookie.empty()) headers.emplace_back("Cookie", r.cookie);
      auto res = engine_->Handle(Call("GET", prefix + r.path, headers));
      EXPECT_EQ(res.status, r.want) << res.BodyText();
      if (r.want == 403) {
        EXPECT_EQ(BodyJSON(res), Envelope("FORBIDDEN", "Admin access required"));
      }
    }
  }
}

TEST_F(ApiRoutesGateTest, CSRFSwitchIsReadOncePerPrefixAtRegistration) {
  struct Row {
    std::string name;
    std::optional<std::string> value;
    bool checked;
  };
  const std::vector<Row> rows = {
      {"unset", std::nullopt, true}, {"TRUE", "TRUE", false}, {"true", "true", false},
      {"True", "True", false},       {"1", "1", true},        {"blank true", " true", true},
      {"false", "false", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    {
      ScopedEnv csrf("CSRF_DISABLED", r.value);
      Build();
    }
    const std::string admin = Session(1);
    for (std::string prefix : {"/api", "/api/v1"}) {
      for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
               {"POST", "/auth/thing"}, {"DELETE", "/admin/thing/7"}}) {
        SCOPED_TRACE(method + " " + prefix + path);
        auto res = engine_->Handle(Call(method, prefix + path, {{"Cookie", admin}}));
        if (r.checked) {
          EXPECT_EQ(res.status, 403);
          EXPECT_EQ(res.BodyText(), R"({"error":"Invalid CSRF token"})");
        } else {
          EXPECT_EQ(res.status, 200) << res.BodyText();
        }
      }
    }
    // A change after registration has no effect.
    ScopedEnv later("CSRF_DISABLED", r.checked ? "true" : "false");
    auto res = engine_->Handle(Call("POST", "/api/v1/auth/thing", {{"Cookie", admin}}));
    EXPECT_EQ(res.status, r.checked ? 403 : 200);
  }
}

TEST_F(ApiRoutesGateTest, LoginBudgetIsPerPrefixAndSharedWithSetup) {
  Build();
  auto post = [&](std::string target, std::string ip) {
    return engine_->Handle(Call("POST", std::move(target), {}, std::move(ip))).status;
  };
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(post("/api/v1/public/auth/login", "198.51.100.20"), 200);
  }
  EXPECT_EQ(post("/api/v1/public/auth/login", "198.51.100.20"), 429);
  // The legacy prefix has limiters of its own: the same client has its five attempts there.
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(post("/api/public/auth/login", "198.51.100.20"), 200);
  }
  EXPECT_EQ(post("/api/public/auth/login", "198.51.100.20"), 429);
  // Login and set-up share one budget per client.
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(post("/api/v1/public/auth/login", "198.51.100.21"), 200);
  EXPECT_EQ(post("/api/v1/public/auth/setup", "198.51.100.21"), 429);
  // Another client is unaffected.
  EXPECT_EQ(post("/api/v1/public/auth/setup", "198.51.100.22"), 200);
}

}  // namespace
}  // namespace qv::api
