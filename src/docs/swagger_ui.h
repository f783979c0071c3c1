// The Swagger UI under /public/swagger/: its own index page, the Swagger document as
// "doc.json" and the static assets of the npm package swagger-ui-dist, served from a directory
// found at start-up. Without the assets the UI's pages answer 404; "doc.json" is still served.
//
//   group.GET("/swagger/*any", SwaggerUI(SwaggerUIDir()));
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "http/context.h"

namespace qv::docs {

// SwaggerUICandidates lists the directories looked at, in order: $QV_SWAGGER_UI_DIR when set
// and not empty, <directory of the running program>/swagger-ui, then the directory the build
// fetched the assets into (when the build names one).
std::vector<std::filesystem::path> SwaggerUICandidates();

// FindSwaggerUIDir returns the first candidate that holds "swagger-ui-bundle.js", or an empty
// path when none does.
std::filesystem::path FindSwaggerUIDir(const std::vector<std::filesystem::path>& candidates);

// SwaggerUIDir is FindSwaggerUIDir(SwaggerUICandidates()), decided on the first call (logging
// a warning when no candidate has the assets) and the same afterwards. Thread-safe.
const std::filesystem::path& SwaggerUIDir();

// SwaggerUIIndex is the UI's index page; it loads the assets beside it and "doc.json".
std::string SwaggerUIIndex();

// SwaggerUI serves the wildcard parameter "any" of its route:
//   "/"            301 to "index.html" beside it;
//   "/index.html"  the index page (404 without assets);
//   "/doc.json"    the Swagger document (ReadDoc), application/json;
//   "/<file>"      a regular file directly inside `assets_dir` whose name has no path
//                  separator and does not start with "." (ranges and conditional requests
//                  honoured);
// anything else, and everything when `assets_dir` is empty, the framework's plain 404.
http::HandlerFunc SwaggerUI(std::filesystem::path assets_dir);

}  // namespace qv::docs
