// The Swagger UI route: redirect to the index, the index page and the Swagger document, asset
// files from the directory only (no path escapes, no hidden files), clean 404s without assets,
// and the choice of the assets directory.
#include "docs/swagger_ui.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../test_support.h"
#include "docs/swagger.h"
#include "http/engine.h"

namespace qv::docs {
namespace {

using qv::testing::TempDir;

// Sends requests for the Swagger UI route straight into an engine, without a network, and checks
// the redirect, the index page, the generated document and the asset files. One engine serves a
// temporary directory and the other is given no directory, so the two show which answers depend on
// assets. The remaining tests cover how that directory is chosen: an environment variable heads
// the list of candidates, and the first one holding the bundle is taken.
http::Response Get(http::Engine& e, std::string target) {
  http::Request r;
  r.target = std::move(target);
  return e.Handle(std::move(r));
}

class DocsOpenAPISwaggerUITest : public ::testing::Test {
 protected:
  // Besides two ordinary assets the tree holds a dot file, a nested file and a file next to the
  // assets directory. Their contents are distinct words, so a test can search an answer for them.
  DocsOpenAPISwaggerUITest() {
    tree_.Write("assets/swagger-ui-bundle.js", "bundle();");
    tree_.Write("assets/swagger-ui.css", "body{}");
    tree_.Write("assets/.secret", "hidden");
    tree_.Write("assets/sub/deep.js", "deep");
    tree_.Write("outside.txt", "outside");
    engine_.GET("/api/v1/public/swagger/*any", SwaggerUI(tree_.File("assets")));
    bare_.GET("/api/v1/public/swagger/*any", SwaggerUI({}));
  }
  // Declared before the engines and so destroyed after them; the directory outlives the routes
  // that read from it.
  TempDir tree_{"swagger"};
  http::Engine engine_;
  http::Engine bare_;
};

TEST_F(DocsOpenAPISwaggerUITest, RootRedirectsToTheIndex) {
  auto r = Get(engine_, "/api/v1/public/swagger/");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.headers.Value("Location"), "/api/v1/public/swagger/index.html");
}

TEST_F(DocsOpenAPISwaggerUITest, IndexLoadsTheAssetsAndTheDocument) {
  auto r = Get(engine_, "/api/v1/public/swagger/index.html");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Value("Content-Type"), "text/html; charset=utf-8");
  const std::string body = r.BodyText();
  // The asset and document addresses are relative, so the browser resolves them against the index
  // page's own directory. This is why the root has to redirect to index.html rather than answer
  // with the page.
  EXPECT_NE(body.find("./swagger-ui-bundle.js"), std::string::npos);
  EXPECT_NE(body.find("url: \"doc.json\""), std::string::npos);
}

TEST_F(DocsOpenAPISwaggerUITest, DocumentIsTheSwaggerDescriptor) {
  auto r = Get(engine_, "/api/v1/public/swagger/doc.json");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Value("Content-Type"), "application/json; charset=utf-8");
  auto doc = nlohmann::json::parse(r.BodyText());
  EXPECT_EQ(doc["swagger"], "2.0");
  EXPECT_EQ(doc["info"]["version"], "1.0");
  EXPECT_EQ(doc["info"]["title"], "Quorvelane API");
  EXPECT_EQ(doc["info"]["description"], "This is the Quorvelane API server.");
  EXPECT_TRUE(doc["info"].contains("contact"));
  EXPECT_TRUE(doc["info"].contains("license"));
  EXPECT_TRUE(doc["info"].contains("termsOfService"));
  EXPECT_EQ(doc["host"], "localhost:8080");
  EXPECT_EQ(doc["basePath"], "/api/v1");
  // An empty list has to be present as an array; a missing or null field would not compare equal.
  EXPECT_EQ(doc["schemes"], nlohmann::json::array());
  std::vector<std::string> ops;
  for (const auto& [path, item] : doc["paths"].items()) {
    for (const auto& [method, op] : item.items()) ops.push_back(method + " " + path);
  }
  // The paths are walked in key order, but each entry begins with its method, so "post
  // /auth/login" would come before "get /auth/session" without the sort.
  std::sort(ops.begin(), ops.end());
  EXPECT_EQ(ops, (std::vector<std::string>{"get /auth/session", "get /auth/setup/check",
                                           "post /auth/login", "post /auth/logout",
                                           "post /auth/setup", "put /auth/profile"}));
  const auto& bearer = doc["securityDefinitions"]["BearerAuth"];
  EXPECT_EQ(bearer["type"], "apiKey");
  EXPECT_EQ(bearer["in"], "header");
  EXPECT_EQ(bearer["name"], "Authorization");
  EXPECT_EQ(SwaggerInfo.InfoInstanceName, "swagger");
}

TEST_F(DocsOpenAPISwaggerUITest, AssetsAreServedFromTheDirectoryOnly) {
  auto css = Get(engine_, "/api/v1/public/swagger/swagger-ui.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.BodyText(), "body{}");
  EXPECT_TRUE(css.headers.Value("Content-Type").starts_with("text/css"));

  // The encoded forms matter because decoding can bring back a separator or a parent step:
  // "..%2Foutside.txt" becomes "../outside.txt", which names the file beside the assets. The "%00"
  // entry puts a zero byte inside the name, where C string functions would stop reading.
  for (const std::string target :
       {"/api/v1/public/swagger/.secret", "/api/v1/public/swagger/sub/deep.js",
        "/api/v1/public/swagger/sub", "/api/v1/public/swagger/missing.js",
        "/api/v1/public/swagger/..%2Foutside.txt", "/api/v1/public/swagger/%2e%2e/outside.txt",
        "/api/v1/public/swagger/a%00b.js"}) {
    SCOPED_TRACE(target);
    auto r = Get(engine_, target);
    // The exact status is left open here, as the refusals may differ; what counts is that neither
    // the status nor the body gives the file away.
    EXPECT_NE(r.status, 200);
    EXPECT_EQ(r.BodyText().find("outside"), std::string::npos);
    EXPECT_EQ(r.BodyText().find("hidden"), std::string::npos);
  }
  // The file exists below the assets directory, so this 404 shows that subdirectories are not
  // served.
  EXPECT_EQ(Get(engine_, "/api/v1/public/swagger/sub/deep.js").status, 404);
}

TEST_F(DocsOpenAPISwaggerUITest, WithoutAssetsPagesAnswer404ButTheDocumentStays) {
  for (const std::string target :
       {"/api/v1/public/swagger/index.html", "/api/v1/public/swagger/swagger-ui.css"}) {
    SCOPED_TRACE(target);
    auto r = Get(bare_, target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.BodyText(), "404 page not found");
  }
  // The document does not come from the assets directory, so it is still answered when there is
  // none.
  EXPECT_EQ(Get(bare_, "/api/v1/public/swagger/doc.json").status, 200);
}

TEST(DocsOpenAPISwaggerDirTest, FirstCandidateWithTheBundleWins) {
  TempDir tree("swagger");
  tree.Write("empty/readme.txt", "x");
  tree.Write("second/swagger-ui-bundle.js", "x");
  tree.Write("third/swagger-ui-bundle.js", "x");
  // The first candidate does not exist and the second lacks the bundle, so both are passed over.
  // The third and fourth both qualify, and the earlier one is taken.
  EXPECT_EQ(FindSwaggerUIDir({tree.File("missing"), tree.File("empty"), tree.File("second"),
                              tree.File("third")}),
            std::filesystem::path(tree.File("second")));
  // With no match the result is an empty path, the same value that the engine without assets is
  // built with.
  EXPECT_EQ(FindSwaggerUIDir({tree.File("empty")}), std::filesystem::path());
  EXPECT_EQ(FindSwaggerUIDir({}), std::filesystem::path());
}

TEST(DocsOpenAPISwaggerDirTest, EnvironmentComesFirst) {
  const char* old = std::getenv("QV_SWAGGER_UI_DIR");
  // Copied at once, because the pointer from getenv may no longer be valid after the setenv below.
  std::string saved = old ? old : "";
  ::setenv("QV_SWAGGER_UI_DIR", "/opt/somewhere", 1);
  auto candidates = SwaggerUICandidates();
  ASSERT_FALSE(candidates.empty());
  EXPECT_EQ(candidates[0], std::filesystem::path("/opt/somewhere"));
  // The list may hold the environment's entry alone, so the second one is checked only if present.
  if (candidates.size() > 1) {
    EXPECT_EQ(candidates[1].filename(), "swagger-ui");
  }
  ::unsetenv("QV_SWAGGER_UI_DIR");
  auto without = SwaggerUICandidates();
  // Without the variable the list must still offer a default, now in first place.
  ASSERT_FALSE(without.empty());
  EXPECT_EQ(without[0].filename(), "swagger-ui");
  // Puts the variable back for later tests in the same process. If it was not set before, leaving
  // it unset is already the right state.
  if (old) ::setenv("QV_SWAGGER_UI_DIR", saved.c_str(), 1);
}

}  // namespace
}  // namespace qv::docs
