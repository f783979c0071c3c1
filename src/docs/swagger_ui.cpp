// The Swagger UI: index page, Swagger document and swagger-ui-dist assets.
#include "docs/swagger_ui.h"

#include <unistd.h>

#include <memory>
#include <system_error>

#include "config/settings.h"
#include "docs/swagger.h"
#include "logging/logger.h"

// The build names the directory it fetched swagger-ui-dist into; without it only the
// environment and the program's own directory are looked at.
#ifndef QV_SWAGGER_UI_BUILD_DIR
#define QV_SWAGGER_UI_BUILD_DIR ""
#endif

namespace qv::docs {
namespace {

// Finds the directory of UI assets and serves the UI from it together with two texts held in
// memory. SwaggerUIDir runs the candidate search once and keeps the answer, and a route passes
// that path to SwaggerUI. The handler then redirects the bare route to the index page, answers the
// document and the index from memory, and looks for other accepted names on disk. This file name
// marks a directory as holding the assets.
constexpr std::string_view kBundle = "swagger-ui-bundle.js";

// Resolves the running executable through Linux's /proc, so the result does not depend on the
// working directory. On failure it returns an empty path, which SwaggerUICandidates skips.
std::filesystem::path ProgramDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

void NotFound(http::Context& c) { c.String(404, "404 page not found"); }

// AssetName tells whether `name` may be served from the assets directory: one plain file name
// of letters, digits, "-", "_" and ".", not starting with ".".
bool AssetName(std::string_view name) {
  // The leading-dot test refuses ".." and hidden files, and "/" fails the character test below, so
  // an accepted name cannot leave the directory it is joined to.
  if (name.empty() || name.size() > 128 || name[0] == '.') return false;
  for (char ch : name) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '-' || ch == '_' || ch == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::vector<std::filesystem::path> SwaggerUICandidates() {
  std::vector<std::filesystem::path> out;
  if (std::string env = config::SwaggerUIDirOverride(); !env.empty()) out.emplace_back(env);
  // Without the check, an empty directory would turn into the relative path "swagger-ui" and be
  // searched for in the working directory.
  if (auto dir = ProgramDir(); !dir.empty()) out.push_back(dir / "swagger-ui");
  if (std::string_view built = QV_SWAGGER_UI_BUILD_DIR; !built.empty()) out.emplace_back(built);
  return out;
}

std::filesystem::path FindSwaggerUIDir(const std::vector<std::filesystem::path>& candidates) {
  for (const auto& dir : candidates) {
    std::error_code ec;
    // The error-code overload makes a missing or unreadable directory count as no match instead of
    // throwing. Only the bundle is tested, so a directory lacking other assets is still chosen.
    if (std::filesystem::is_regular_file(dir / kBundle, ec)) return dir;
  }
  return {};
}

const std::filesystem::path& SwaggerUIDir() {
  // The language runs this initializer once even under concurrent first calls. Assets installed
  // later are noticed only after a restart.
  static const std::filesystem::path dir = [] {
    auto candidates = SwaggerUICandidates();
    auto found = FindSwaggerUIDir(candidates);
    if (found.empty()) {
      std::string looked;
      for (const auto& c : candidates) looked += (looked.empty() ? "" : ", ") + c.string();
      logging::Default().Warn("Swagger UI assets not found; the Swagger UI pages answer 404",
                              {{"looked_in", looked}});
    }
    return found;
  }();
  return dir;
}

std::string SwaggerUIIndex() {
  // The links are relative, so the page has to be loaded from a URL ending in "/index.html" for
  // them to resolve beside it. A closing parenthesis directly followed by a double quote would end
  // this raw string early.
  return R"(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="UTF-8">
  <title>Quorvelane API</title>
  <link rel="stylesheet" type="text/css" href="./swagger-ui.css">
  <link rel="icon" type="image/png" href="./favicon-32x32.png" sizes="32x32">
  <link rel="icon" type="image/png" href="./favicon-16x16.png" sizes="16x16">
  <style>
    html { box-sizing: border-box; overflow-y: scroll; }
    *, *:before, *:after { box-sizing: inherit; }
    body { margin: 0; background: #fafafa; }
  </style>
</head>
<body>
  <div id="swagger-ui"></div>
  <script src="./swagger-ui-bundle.js" charset="UTF-8"></script>
  <script src="./swagger-ui-standalone-preset.js" charset="UTF-8"></script>
  <script>
    window.onload = function () {
      window.ui = SwaggerUIBundle({
        url: "doc.json",
        dom_id: "#swagger-ui",
        deepLinking: true,
        presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
        plugins: [SwaggerUIBundle.plugins.DownloadUrl],
        layout: "StandaloneLayout"
      });
    };
  </script>
</body>
</html>
)";
}

http::HandlerFunc SwaggerUI(std::filesystem::path assets_dir) {
  // Both texts are built when the route is set up. Copies of the handler share them, and being
  // const they can be read by concurrent requests without a lock.
  auto doc = std::make_shared<const std::string>(ReadDoc());
  auto index = std::make_shared<const std::string>(SwaggerUIIndex());
  return [assets_dir = std::move(assets_dir), doc, index](http::Context& c) {
    const std::string any = c.Param("any");
    if (any.empty() || any == "/") {
      const std::string& path = c.Path();
      // Both "/public/swagger" and "/public/swagger/" lead to "/public/swagger/index.html", which
      // gives the page's relative links the right base.
      c.Redirect(301, path.ends_with('/') ? path + "index.html" : path + "/index.html");
      return;
    }
    // `name` points into `any`, which must outlive it; `any` is not empty here, so dropping one
    // character is valid.
    std::string_view name = std::string_view(any).substr(1);  // drop the leading "/"
    // Tested before the assets check so that the document is available even when no directory was
    // found.
    if (name == "doc.json") {
      c.Data(200, "application/json; charset=utf-8", *doc);
      return;
    }
    if (assets_dir.empty() || !AssetName(name)) return NotFound(c);
    // An index.html in the assets directory is never used, because this name is answered from
    // memory first.
    if (name == "index.html") {
      c.Data(200, "text/html; charset=utf-8", *index);
      return;
    }
    if (auto served = c.ServeFile(assets_dir / std::string(name)); !served) NotFound(c);
  };
}

}  // namespace qv::docs
