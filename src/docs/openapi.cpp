// The OpenAPI 3.1 document of the HTTP API, built from the registered operations.
#include "docs/openapi.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/text.h"
#include "docs/yaml.h"

namespace qv::docs {
namespace {

using Json = nlohmann::ordered_json;

// BuildOpenAPIDocument asks for a description of each entry of kOpenAPITags. The match is exact,
// and a tag without a line here gets an empty description, so a new tag needs an entry in both
// places.
const char* TagDescription(std::string_view tag) {
  if (tag == "Auth") return "Sign-in, first-admin set-up, sessions, profile and two-factor codes";
  if (tag == "System") return "Host metrics, hardware, health, API documents and updates";
  if (tag == "Services") return "Managed services and their control";
  if (tag == "Marketplace") return "Application catalogue and package jobs";
  if (tag == "Files") return "File share";
  if (tag == "Backup") return "Backups, their transfer and schedule";
  if (tag == "Users") return "User administration";
  if (tag == "Quotas") return "Disk quotas";
  if (tag == "Billing") return "Billing webhooks";
  if (tag == "Notifications") return "Notifications, rules and channels";
  if (tag == "OIDC") return "OpenID Connect provider";
  if (tag == "AI") return "AI assistant and advisors";
  if (tag == "Cluster") return "Cluster nodes";
  if (tag == "Network") return "WireGuard and Tailscale";
  if (tag == "Operator") return "Headless automation";
  return "";
}

// Builds a pointer such as "#/components/schemas/User". Nothing checks that the target exists, so
// the kind and name must match a key that Components or Schemas defines.
Json Ref(std::string_view kind, std::string_view name) {
  return Json{{"$ref", "#/components/" + std::string(kind) + "/" + std::string(name)}};
}

// ReusableParameter names the shared parameter for a path parameter, "" when there is none.
std::string ReusableParameter(std::string_view pattern, std::string_view name) {
  // The order is from general to particular: "filename" is shared under every path, while "name"
  // and "id" are shared only where the path tells what they identify. An "id" under another path
  // gives "" and is described inline by Parameters.
  if (name == "filename") return "FileName";
  if (name == "name" && pattern.find("/services/") != std::string_view::npos) {
    return "ServiceName";
  }
  if (name == "id" && pattern.find("/users/") != std::string_view::npos) return "UserID";
  if (name == "id" && pattern.find("/packages/") != std::string_view::npos) return "PackageID";
  return "";
}

// Picks the parameters out of a route pattern: "/admin/users/:id" gives one reference to UserID.
// The test for a parameter segment is the same as in OpenAPIPath and must stay so, or the
// placeholders in the path and the listed parameters would disagree.
Json Parameters(std::string_view pattern) {
  Json params = Json::array();
  for (const std::string& seg : base::Split(pattern, "/")) {
    // The size test comes first so that an empty segment is not indexed; it also leaves a lone ":"
    // or "*" as literal text, since it has no name.
    if (seg.size() < 2 || (seg[0] != ':' && seg[0] != '*')) continue;
    const std::string name = seg.substr(1);
    if (std::string shared = ReusableParameter(pattern, name); !shared.empty()) {
      params.push_back(Ref("parameters", shared));
      continue;
    }
    // OpenAPI demands required: true for a path parameter. A "*" wildcard is described in the same
    // way, as one string.
    params.push_back(Json{
        {"name", name}, {"in", "path"}, {"required", true}, {"schema", Json{{"type", "string"}}}});
  }
  return params;
}

// Joins the lower-case method and the path's words in camel case: GET "/admin/users/:id" becomes
// "getAdminUsersId". OpenAPI requires operation ids to be unique, so two routes of one method must
// differ in more than punctuation or the case of a word's first letter.
std::string OperationID(const OperationDoc& op) {
  std::string id = base::ToLower(op.method);
  bool upper = true;
  for (char ch : op.path) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) {
      // Only the first character after a separator is raised; the rest keep their case. A digit
      // also ends the start of a word, so "2fa" stays "2fa".
      id += upper && ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
      upper = false;
    } else {
      upper = true;
    }
  }
  return id;
}

// Translates one registered route into an OpenAPI operation. The JSON type keeps insertion order,
// so the order of these assignments is the order of the keys in the published document.
Json Operation(const OperationDoc& op) {
  Json o;
  o["tags"] = Json::array({op.tag});
  o["summary"] = op.summary;
  o["operationId"] = OperationID(op);
  if (Json params = Parameters(op.path); !params.empty()) o["parameters"] = std::move(params);
  if (!op.request_schema.empty()) {
    o["requestBody"] =
        Json{{"required", true},
             {"content",
              Json{{"application/json", Json{{"schema", Ref("schemas", op.request_schema)}}}}}};
  }
  Json ok{{"description", "Success"}};
  // A JSON answer without a named schema falls back to GenericObject, so the reference still
  // resolves. For another content type the body is described as a plain string and response_schema
  // is not used.
  if (op.response_type == "application/json") {
    const std::string schema = op.response_schema.empty() ? "GenericObject" : op.response_schema;
    ok["content"] = Json{{op.response_type, Json{{"schema", Ref("schemas", schema)}}}};
  } else {
    ok["content"] = Json{{op.response_type, Json{{"schema", Json{{"type", "string"}}}}}};
  }
  Json responses;
  responses["200"] = std::move(ok);
  // The error answers are derived from the route's properties: 400 goes with a request body, 401
  // with a needed session, 403 with the administrator check. A signed-in route with a body thus
  // lists 200, 400, 401 and 500.
  if (!op.request_schema.empty()) responses["400"] = Ref("responses", "Error");
  if (op.access == Access::kSignedIn || op.access == Access::kAdmin) {
    responses["401"] = Ref("responses", "Error");
  }
  if (op.access == Access::kAdmin) responses["403"] = Ref("responses", "Error");
  if (op.rate_limited) {
    // This answer is written inline with a description only, so it promises no error envelope,
    // unlike the shared Error response.
    responses["429"] =
        Json{{"description", "Too many requests from this client address in the current minute"}};
  }
  if (op.access != Access::kPublic && op.access != Access::kRoot) {
    responses["500"] = Ref("responses", "Error");
  }
  o["responses"] = std::move(responses);
  if (op.access == Access::kSignedIn || op.access == Access::kAdmin) {
    // The name must equal the key under securitySchemes in Components. The inner array is the
    // scope list, which is empty because an apiKey scheme has no scopes.
    o["security"] = Json::array({Json{{"sessionCookie", Json::array()}}});
  } else {
    // An empty list states explicitly that no credentials are needed, where leaving the key out
    // would defer to a document-wide setting.
    o["security"] = Json::array();
  }
  return o;
}

// Wraps properties into an object schema. Without a required list the key is left out, and every
// property is then optional to a reader of the schema.
Json Object(Json properties, Json required = Json::array()) {
  Json s{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) s["required"] = std::move(required);
  return s;
}

Json Str() { return Json{{"type", "string"}}; }
Json Int() { return Json{{"type", "integer"}}; }
Json Num() { return Json{{"type", "number"}}; }
Json Bool() { return Json{{"type", "boolean"}}; }
// Describes an object whose key names are not fixed but whose values are all numbers.
Json NumberMap() { return Json{{"type", "object"}, {"additionalProperties", Num()}}; }

// The keys are the names that routes give as request_schema and response_schema and that other
// schemas refer to, so renaming one means changing each use. References are resolved by name in
// the finished document, so a schema may refer to one defined later.
Json Schemas() {
  Json s;
  // The empty object given for details is a schema that accepts any value; details is also left
  // out of the required names.
  s["ErrorResponse"] =
      Object(Json{{"code", Str()}, {"message", Str()}, {"details", Json::object()}},
             Json::array({"code", "message"}));
  s["MessageResponse"] = Object(Json{{"message", Str()}}, Json::array({"message"}));
  s["LoginRequest"] =
      Object(Json{{"username", Str()}, {"password", Str()}}, Json::array({"username", "password"}));
  s["User"] = Object(Json{{"id", Int()},
                          {"username", Str()},
                          {"email", Str()},
                          {"avatar_url", Str()},
                          {"role", Str()},
                          {"is_oauth", Bool()},
                          {"totp_enabled", Bool()}});
  s["Settings"] = Json{{"type", "object"}, {"additionalProperties", true}};
  // Only action is required, and it is limited to the three listed words; managed_by and process
  // may be absent.
  s["ServiceControlRequest"] =
      Object(Json{{"action", Json{{"type", "string"}, {"enum", {"start", "stop", "restart"}}}},
                  {"managed_by", Str()},
                  {"process", Str()}},
             Json::array({"action"}));
  s["ServiceInfo"] = Object(Json{{"status", Str()},
                                 {"uptime", Str()},
                                 {"version", Str()},
                                 {"managed_by", Str()},
                                 {"process", Str()}});
  // The property names are open, and each value follows ServiceInfo.
  s["ServiceMap"] =
      Json{{"type", "object"}, {"additionalProperties", Ref("schemas", "ServiceInfo")}};
  s["CreatedResponse"] =
      Object(Json{{"message", Str()}, {"id", Int()}}, Json::array({"message", "id"}));
  s["Notification"] = Object(Json{{"id", Int()},
                                  {"user_id", Int()},
                                  {"level", Str()},
                                  {"title", Str()},
                                  {"message", Str()},
                                  {"read", Bool()},
                                  {"created_at", Str()}});
  s["NotificationList"] = Object(
      Json{{"notifications", Json{{"type", "array"}, {"items", Ref("schemas", "Notification")}}},
           {"unread_count", Int()}});
  s["NotificationRule"] = Object(Json{{"id", Int()},
                                      {"name", Str()},
                                      {"condition_type", Str()},
                                      {"condition_value", Str()},
                                      {"level", Str()},
                                      {"enabled", Bool()},
                                      {"created_at", Str()}});
  s["NotificationRuleList"] = Object(
      Json{{"rules", Json{{"type", "array"}, {"items", Ref("schemas", "NotificationRule")}}}});
  // Creating a rule needs a name, a condition type from the list and a value, while level may be
  // left out.
  s["NotificationRuleRequest"] =
      Object(Json{{"name", Str()},
                  {"condition_type",
                   Json{{"type", "string"},
                        {"enum", {"disk_usage", "cpu_usage", "memory_usage", "service_down"}}}},
                  {"condition_value", Str()},
                  {"level", Str()}},
             Json::array({"name", "condition_type", "condition_value"}));
  // Nothing is required here, so a body with a single field, such as enabled alone, fits the
  // schema. condition_type is plain text in this one, without the list of the create request.
  s["NotificationRuleUpdate"] = Object(Json{{"name", Str()},
                                            {"condition_type", Str()},
                                            {"condition_value", Str()},
                                            {"level", Str()},
                                            {"enabled", Bool()}});
  s["NotificationChannel"] = Object(Json{{"id", Int()},
                                         {"name", Str()},
                                         {"type", Str()},
                                         {"config", Str()},
                                         {"enabled", Bool()},
                                         {"created_at", Str()}});
  s["NotificationChannelList"] = Object(Json{
      {"channels", Json{{"type", "array"}, {"items", Ref("schemas", "NotificationChannel")}}}});
  // config is described as any JSON value on the way in, whereas NotificationChannel describes it
  // as text on the way out.
  s["NotificationChannelRequest"] = Object(
      Json{{"name", Str()},
           {"type", Json{{"type", "string"}, {"enum", {"discord", "telegram", "slack", "custom"}}}},
           {"config", Json{{"description", "Any JSON value; an object of texts to deliver"}}},
           {"enabled", Bool()}},
      Json::array({"name", "type", "config"}));
  // Records whose handlers are described loosely until their routes are registered.
  auto loose = [](std::string_view description) {
    // additionalProperties is true, so the schema fixes no field names and the description carries
    // the meaning.
    return Json{{"type", "object"}, {"description", description}, {"additionalProperties", true}};
  };
  s["MarketplaceApp"] = loose("A catalogue package with its install and update state");
  s["PackageProgress"] = loose("The progress of a package job");
  s["FileInfo"] = loose("A file of the file share");
  s["UserQuota"] = loose("A user's disk quota and usage");
  s["BillingWebhookAudit"] = loose("One recorded billing webhook delivery");
  s["BillingWebhookResult"] = loose("The outcome of a billing webhook");
  // Operation refers to this name for JSON answers without a schema of their own, so it must
  // remain even if no route names it.
  s["GenericObject"] = Json{{"type", "object"}, {"additionalProperties", true}};
  s["GenericArray"] = Json{{"type", "array"}, {"items", Json::object()}};
  // Arrays whose items are an empty object schema leave the form of their elements open; only the
  // listed fields and their outer types are stated.
  s["SystemMetrics"] =
      Object(Json{{"cpu_usage", Num()},
                  {"per_core_cpu", Json{{"type", "array"}, {"items", Num()}}},
                  {"cpu_freq_mhz", Num()},
                  {"disk_space", NumberMap()},
                  {"disks", Json{{"type", "array"}, {"items", Json::object()}}},
                  {"disk_io", NumberMap()},
                  {"services", Json{{"type", "object"}, {"additionalProperties", Bool()}}},
                  {"memory", NumberMap()},
                  {"swap", NumberMap()},
                  {"network", Json{{"type", "object"}}},
                  {"total_net_bytes", NumberMap()},
                  {"uptime", Str()},
                  {"load_average", Json{{"type", "array"}, {"items", Num()}}},
                  {"processes", Json{{"type", "array"}, {"items", Json::object()}}},
                  {"gpus", Json{{"type", "array"}, {"items", Json::object()}}}});
  s["HardwareInfo"] = Object(Json{{"system_vendor", Str()},
                                  {"system_product", Str()},
                                  {"cpu", Json{{"type", "object"}}},
                                  {"memory", Json{{"type", "object"}}},
                                  {"gpus", Json{{"type", "array"}, {"items", Json::object()}}},
                                  {"network", Json{{"type", "array"}, {"items", Json::object()}}},
                                  {"storage", Json{{"type", "array"}, {"items", Json::object()}}}});
  return s;
}

// Collects the targets of every reference made by Ref, plus the security scheme that Operation
// names.
Json Components() {
  Json c;
  c["securitySchemes"] = Json{
      {"sessionCookie", Json{{"type", "apiKey"},
                             {"in", "cookie"},
                             {"name", "quorvelane_session"},
                             {"description",
                              "The session token set at sign-in. Unsafe methods under /auth and "
                              "/admin also need the X-CSRF-Token header equal to the csrf_token "
                              "cookie, unless a bearer token authenticates the request."}}}};
  auto path_param = [](std::string_view name, std::string_view description) {
    return Json{{"name", name},
                {"in", "path"},
                {"required", true},
                {"description", description},
                {"schema", Json{{"type", "string"}}}};
  };
  // The keys are the values ReusableParameter returns and must match them exactly. UserID and
  // PackageID both describe a parameter called "id", which is why the lookup there needs the path;
  // the inner name has to equal the placeholder in the path.
  c["parameters"] = Json{{"UserID", path_param("id", "User id")},
                         {"PackageID", path_param("id", "Catalogue package id")},
                         {"ServiceName", path_param("name", "Service display name or unit")},
                         {"FileName", path_param("filename", "File name")}};
  // One shared response serves 400, 401, 403 and 500, so a change to the error envelope is made
  // once, in ErrorResponse.
  c["responses"] =
      Json{{"Error", Json{{"description", "Failure, in the error envelope"},
                          {"content", Json{{"application/json",
                                            Json{{"schema", Ref("schemas", "ErrorResponse")}}}}}}}};
  c["schemas"] = Schemas();
  return c;
}

}  // namespace

// Rewrites router placeholders as OpenAPI ones: "/admin/users/:id" becomes "/admin/users/{id}",
// and a "*name" wildcard becomes "{name}" as well.
std::string OpenAPIPath(std::string_view pattern) {
  std::string out;
  bool first = true;
  for (const std::string& seg : base::Split(pattern, "/")) {
    // The separator depends on a flag and not on out being empty, because an empty first segment
    // adds nothing to out and its slash would then be lost.
    if (!first) out += "/";
    first = false;
    if (seg.size() >= 2 && (seg[0] == ':' || seg[0] == '*')) {
      out += "{" + seg.substr(1) + "}";
    } else {
      out += seg;
    }
  }
  return out;
}

Json BuildOpenAPIDocument(std::span<const OperationDoc> ops) {
  Json doc;
  // This is the version of the OpenAPI specification; the version under info is that of the API
  // itself. The two are independent although they read alike.
  doc["openapi"] = "3.1.0";
  doc["info"] = Json{
      {"title", "Quorvelane API"},
      {"version", "3.1.0"},
      {"description",
       "The HTTP API of the Quorvelane server, generated from the server's route table. Every "
       "path is served under /api/v1 (canonical) and under /api (legacy, deprecated: its answers "
       "carry \"Deprecation: true\" and a successor-version Link to the /api/v1 path, and it "
       "accepts a version through X-API-Version or Accept). Paths begin with their access group: "
       "/public needs no session, /auth a signed-in user, /admin an administrator. The health "
       "probes and the Prometheus metrics stand at the server root."}};
  // The operations' paths are relative to these servers, so they are listed without an /api
  // prefix.
  doc["servers"] = Json::array({Json{{"url", "/api/v1"}, {"description", "canonical"}},
                                Json{{"url", "/api"}, {"description", "legacy compatibility"}}});
  Json tags = Json::array();
  // The tags appear in the order of kOpenAPITags, whether or not an operation uses them.
  for (const char* tag : kOpenAPITags) {
    tags.push_back(Json{{"name", tag}, {"description", TagDescription(tag)}});
  }
  doc["tags"] = std::move(tags);
  Json paths = Json::object();
  for (const OperationDoc& op : ops) {
    const std::string path = OpenAPIPath(op.path);
    // Indexing creates the entry on first use and finds it again later, so GET and POST on one
    // path share an item; a repeated method on the same path replaces the earlier one. The
    // reference is used only within this pass, since adding another path to an ordered_json object
    // can move its entries.
    Json& item = paths[path];
    // A path-level server list overrides the document's, so a root route is not shown under
    // /api/v1. It covers every method of that path. A newly created item is still null, for which
    // contains returns false.
    if (op.access == Access::kRoot && !item.contains("servers")) {
      item["servers"] = Json::array({Json{{"url", "/"}, {"description", "server root"}}});
    }
    // OpenAPI expects the method keys of a path item in lower case.
    item[base::ToLower(op.method)] = Operation(op);
  }
  doc["paths"] = std::move(paths);
  doc["components"] = Components();
  return doc;
}

std::string OpenAPIYAML(std::span<const OperationDoc> ops) {
  return ToYAML(BuildOpenAPIDocument(ops));
}

// The text is prepared beforehand and shared by all requests, so serving it builds nothing. The
// handler keeps its own shared pointer, which holds the document alive as long as the handler
// exists; the pointer must not be null, as each request dereferences it.
http::HandlerFunc GetOpenAPISpec(std::shared_ptr<const std::string> document) {
  return [document = std::move(document)](http::Context& c) {
    c.Data(200, "application/yaml; charset=utf-8", *document);
  };
}

}  // namespace qv::docs
