// The OpenAPI document: its fixed outline, one operation per registered row under its real
// path, the session requirement of the gated groups, path templates, and the served answer.
#include "docs/openapi.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "api/routes.h"
#include "http/engine.h"

namespace qv::docs {
namespace {

using Json = nlohmann::ordered_json;

// Checks how registered routes become an OpenAPI document, from single path templates to the
// served YAML. A path is first rewritten from the router's syntax to braces, and the builder then
// files each operation under that path and its lower-case method. A small hand-made set of
// operations pins the details, while the real route table is used to check that no row is left
// out. The last test sends the finished text through an engine and compares the bytes.
TEST(DocsOpenAPIPathTest, Table) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"/auth/services", "/auth/services"},
      {"/admin/services/:name/control", "/admin/services/{name}/control"},
      {"/public/swagger/*any", "/public/swagger/{any}"},
      {"/admin/users/:id/role", "/admin/users/{id}/role"},
      {"/", "/"},
  };
  for (const auto& [in, want] : rows) {
    SCOPED_TRACE(in);
    EXPECT_EQ(OpenAPIPath(in), want);
  }
}

// One operation or more for each access level used below, plus one each with a response schema, a
// request schema and a rate limit. The paths all differ, which is why the document is expected to
// have six path entries.
std::vector<OperationDoc> SampleOps() {
  return {
      {.method = "GET",
       .path = "/public/csrf-token",
       .access = Access::kPublic,
       .tag = "Auth",
       .summary = "token"},
      {.method = "GET",
       .path = "/auth/services",
       .access = Access::kSignedIn,
       .tag = "Services",
       .summary = "list",
       .response_schema = "ServiceMap"},
      {.method = "POST",
       .path = "/admin/services/:name/control",
       .access = Access::kAdmin,
       .tag = "Services",
       .summary = "control",
       .request_schema = "ServiceControlRequest"},
      {.method = "GET",
       .path = "/admin/services",
       .access = Access::kAdmin,
       .tag = "Services",
       .summary = "list"},
      {.method = "POST",
       .path = "/public/auth/login",
       .access = Access::kPublic,
       .tag = "Auth",
       .summary = "login",
       .rate_limited = true},
      {.method = "GET",
       .path = "/health",
       .access = Access::kRoot,
       .tag = "System",
       .summary = "health"},
  };
}

TEST(DocsOpenAPIDocumentTest, Outline) {
  Json doc = BuildOpenAPIDocument(SampleOps());
  EXPECT_EQ(doc["openapi"], "3.1.0");
  EXPECT_EQ(doc["info"]["title"], "Quorvelane API");
  EXPECT_EQ(doc["info"]["version"], "3.1.0");
  // The order counts, since the servers are checked by index: the versioned base comes first.
  ASSERT_EQ(doc["servers"].size(), 2u);
  EXPECT_EQ(doc["servers"][0]["url"], "/api/v1");
  EXPECT_EQ(doc["servers"][1]["url"], "/api");
  std::vector<std::string> tags;
  for (const auto& t : doc["tags"]) tags.push_back(t["name"]);
  // Comparing vectors pins the order of the tags as well as their names. Tags such as "Billing"
  // appear although no sample operation uses them, so the list does not depend on the operations
  // given.
  EXPECT_EQ(tags, (std::vector<std::string>{"Auth", "System", "Services", "Marketplace", "Files",
                                            "Backup", "Users", "Quotas", "Billing", "Notifications",
                                            "OIDC", "AI", "Cluster", "Network", "Operator"}));
  const Json& scheme = doc["components"]["securitySchemes"]["sessionCookie"];
  EXPECT_EQ(scheme["type"], "apiKey");
  EXPECT_EQ(scheme["in"], "cookie");
  EXPECT_EQ(scheme["name"], "quorvelane_session");
  for (const char* p : {"UserID", "PackageID", "ServiceName", "FileName"}) {
    EXPECT_TRUE(doc["components"]["parameters"].contains(p)) << p;
  }
  EXPECT_TRUE(doc["components"]["responses"].contains("Error"));
  const Json& err = doc["components"]["schemas"]["ErrorResponse"];
  // The order inside the array matters here, as JSON arrays compare element by element.
  EXPECT_EQ(err["required"], Json::array({"code", "message"}));
  for (const char* s :
       {"ErrorResponse", "MessageResponse", "LoginRequest", "User", "Settings",
        "ServiceControlRequest", "ServiceInfo", "ServiceMap", "MarketplaceApp", "PackageProgress",
        "FileInfo", "UserQuota", "BillingWebhookAudit", "BillingWebhookResult", "GenericObject",
        "GenericArray", "SystemMetrics", "HardwareInfo"}) {
    EXPECT_TRUE(doc["components"]["schemas"].contains(s)) << s;
  }
}

TEST(DocsOpenAPIDocumentTest, OperationsFollowTheirRows) {
  Json doc = BuildOpenAPIDocument(SampleOps());
  const Json& paths = doc["paths"];
  ASSERT_EQ(paths.size(), 6u);
  const Json& pub = paths["/public/csrf-token"]["get"];
  // An empty array states that no session is needed. In OpenAPI that differs from a missing field,
  // which would take over any requirement set for the whole document.
  EXPECT_EQ(pub["security"], Json::array());
  EXPECT_FALSE(pub["responses"].contains("401"));

  const Json& list = paths["/auth/services"]["get"];
  // The inner empty array is the list of scopes, which a cookie key does not have; the requirement
  // itself is the scheme's name.
  EXPECT_EQ(list["security"], Json::parse(R"([{"sessionCookie": []}])"));
  EXPECT_TRUE(list["responses"].contains("401"));
  // The signed-in group can answer 401 but lists no 403; the admin operation below lists 403
  // because a session alone is not enough there.
  EXPECT_FALSE(list["responses"].contains("403"));
  EXPECT_EQ(list["responses"]["200"]["content"]["application/json"]["schema"]["$ref"],
            "#/components/schemas/ServiceMap");

  const Json& control = paths["/admin/services/{name}/control"]["post"];
  EXPECT_TRUE(control["responses"].contains("403"));
  // The ":name" segment becomes a reference to the shared ServiceName parameter, so the name in
  // the path and the parameter's name in the components differ.
  EXPECT_EQ(control["parameters"][0]["$ref"], "#/components/parameters/ServiceName");
  EXPECT_EQ(control["requestBody"]["content"]["application/json"]["schema"]["$ref"],
            "#/components/schemas/ServiceControlRequest");
  EXPECT_EQ(control["tags"], Json::array({"Services"}));

  EXPECT_TRUE(paths["/public/auth/login"]["post"]["responses"].contains("429"));
  // The health route lies outside the API prefix, so its path item brings its own server. Under
  // the document's first server it would be read as /api/v1/health.
  EXPECT_EQ(paths["/health"]["servers"][0]["url"], "/");

  std::set<std::string> ids;
  for (const auto& [path, item] : paths.items()) {
    for (const auto& [method, op] : item.items()) {
      // A path item can hold "servers" beside its methods, as /health does. That entry is no
      // operation and has no operationId to collect.
      if (method != "servers") {
        // The second member of the insert result is false for an id already in the set, so a
        // duplicate fails and the trace names its path.
        EXPECT_TRUE(ids.insert(op["operationId"]).second) << path;
      }
    }
  }
}

TEST(DocsOpenAPIDocumentTest, DocumentOfTheRouteTableListsEveryRow) {
  // Default dependencies are enough, because the test only reads the rows' method, group and path
  // and calls no handler.
  auto rows = api::V1RouteTable(api::Deps{});
  std::vector<OperationDoc> ops;
  for (const auto& row : rows) {
    // The row's path is relative to its group, so the group's prefix goes in front. The remaining
    // fields keep their defaults; only presence is checked here.
    ops.push_back({.method = std::string(row.method),
                   .path = std::string(api::GroupPath(row.group)) + std::string(row.path)});
  }
  Json doc = BuildOpenAPIDocument(ops);
  for (const auto& row : rows) {
    const std::string path =
        OpenAPIPath(std::string(api::GroupPath(row.group)) + std::string(row.path));
    SCOPED_TRACE(path);
    ASSERT_TRUE(doc["paths"].contains(path));
    std::string method(row.method);
    // Route rows and path items write methods differently, so "GET" has to become "get" before the
    // look-up. The cast to unsigned char is needed because tolower is undefined for negative
    // values other than EOF.
    for (char& ch : method) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(doc["paths"][path].contains(method));
  }
}

TEST(DocsOpenAPIServeTest, ServesTheBytesAsYAML) {
  // The text is held by a shared pointer, which lets the test keep it for the byte comparison
  // after passing it to the handler.
  auto yaml = std::make_shared<const std::string>(OpenAPIYAML(SampleOps()));
  http::Engine e;
  e.GET("/openapi.yaml", GetOpenAPISpec(yaml)).Inline();
  http::Request r;
  r.target = "/openapi.yaml";
  auto res = e.Handle(r);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.Value("Content-Type"), "application/yaml; charset=utf-8");
  EXPECT_EQ(res.BodyText(), *yaml);
  // The version is quoted so that YAML readers take it as text, and the opening lines also pin the
  // key order.
  EXPECT_TRUE(res.BodyText().starts_with("openapi: \"3.1.0\"\ninfo:\n  title: \"Quorvelane API\""));
}

}  // namespace
}  // namespace qv::docs
