// The OpenAPI 3.1 document of the HTTP API, generated from the operations the route table
// registers, and the handler that serves it as YAML.
//
//   std::vector<OperationDoc> ops = {{.method = "GET", .path = "/auth/services",
//                                     .access = Access::kSignedIn, .tag = "Services",
//                                     .summary = "List managed services"}};
//   group.GET("/openapi.yaml", GetOpenAPISpec(std::make_shared<const std::string>(
//                                  OpenAPIYAML(ops))));
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>

#include "http/context.h"

namespace qv::docs {

// Access is who may call an operation.
enum class Access {
  kPublic,    // anyone, no session
  kSignedIn,  // a session of any user
  kAdmin,     // an administrator's session
  kRoot,      // anyone; served at the server root, outside the API prefixes
};

// OperationDoc describes one route for the document.
struct OperationDoc {
  std::string method = {};  // "GET", "POST", ...
  std::string path = {};    // the route pattern under the prefix: "/admin/services/:name/control"
  Access access = Access::kPublic;
  std::string tag = {};              // one of kOpenAPITags
  std::string summary = {};          // one line
  std::string request_schema = {};   // a schema name of the document for a JSON body, or ""
  std::string response_schema = {};  // a schema name for the 200 answer, or "" for GenericObject
  std::string response_type = "application/json";  // the 200 answer's media type
  bool rate_limited = false;                       // the route can answer 429
};

// kOpenAPITags are the document's tags, in order.
inline constexpr const char* kOpenAPITags[] = {
    "Auth",   "System", "Services", "Marketplace", "Files",
    "Backup", "Users",  "Quotas",   "Billing",     "Notifications",
    "OIDC",   "AI",     "Cluster",  "Network",     "Operator"};

// OpenAPIPath turns a route pattern into an OpenAPI path template: ":id" and "*any" become
// "{id}" and "{any}".
std::string OpenAPIPath(std::string_view pattern);

// BuildOpenAPIDocument builds the document over `ops`: OpenAPI 3.1.0, the servers "/api/v1"
// and "/api", the tags, one path item per pattern (operations in the order given), the
// session-cookie security scheme on signed-in and admin operations, reusable path parameters
// and error response, and the component schemas.
nlohmann::ordered_json BuildOpenAPIDocument(std::span<const OperationDoc> ops);

// OpenAPIYAML is BuildOpenAPIDocument written as YAML.
std::string OpenAPIYAML(std::span<const OperationDoc> ops);

// GetOpenAPISpec serves `document` unchanged with status 200 and content type
// "application/yaml; charset=utf-8". Cheap: safe to run inline.
http::HandlerFunc GetOpenAPISpec(std::shared_ptr<const std::string> document);

}  // namespace qv::docs
