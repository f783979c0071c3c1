// The Swagger 2.0 document of the Swagger UI.
#include "docs/swagger.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace qv::docs {
namespace {

using Json = nlohmann::ordered_json;

// Builds the Swagger 2.0 document as an insertion-ordered JSON tree and writes it out as text.
// ReadDoc combines the values of a SwaggerSpec with fixed blocks and the sign-in routes from
// Paths. There, Operation supplies the fields the routes share, and each route block adds its
// responses and, where it reads a body, its parameters. Bodies and answers share one open object
// schema, so field names appear in the description texts and not as typed properties.
Json GenericObject() { return Json{{"type", "object"}, {"additionalProperties", true}}; }

Json Answer(std::string_view description) {
  return Json{{"description", description}, {"schema", GenericObject()}};
}

// Returns an array because "parameters" is a list in Swagger. The format allows one body parameter
// per operation, so the result is assigned whole and not appended to; `name` is only a label and
// is not sent.
Json BodyParameter(std::string_view name, std::string_view description) {
  return Json::array({Json{{"in", "body"},
                           {"name", name},
                           {"description", description},
                           {"required", true},
                           {"schema", GenericObject()}}});
}

// The result is incomplete until the caller sets "responses", which Swagger requires of an
// operation.
Json Operation(std::string_view summary, std::string_view description, bool secured) {
  Json op;
  op["description"] = description;
  op["consumes"] = Json::array({"application/json"});
  op["produces"] = Json::array({"application/json"});
  op["tags"] = Json::array({"Auth"});
  op["summary"] = summary;
  // The key must equal the one under "securityDefinitions" in ReadDoc. The empty array is the
  // scope list, which has entries only for OAuth2 schemes. Without this member the operation is
  // shown as open, since the document sets no global security.
  if (secured) op["security"] = Json::array({Json{{"BearerAuth", Json::array()}}});
  return op;
}

// Keys are relative to the document's base path: with "/api/v1", "/auth/login" stands for
// "/api/v1/auth/login". Routes appear in the order they are added here.
Json Paths() {
  Json paths;
  {
    Json op = Operation("Log in",
                        "Signs in with a user name and password and sets the session "
                        "cookie.",
                        false);
    op["parameters"] = BodyParameter("credentials", "username and password");
    op["responses"] = Json{{"200", Answer("Signed in: the user and the session")},
                           {"400", Answer("Malformed body")},
                           {"401", Answer("Wrong credentials")},
                           {"429", Answer("Too many attempts from this address")}};
    // Indexing creates the path item on first use, so a second method on the same path would
    // become a sibling of "post".
    paths["/auth/login"]["post"] = std::move(op);
  }
  {
    Json op = Operation("Log out", "Revokes the current session and clears its cookie.", true);
    op["responses"] = Json{{"200", Answer("Signed out")}, {"401", Answer("No session")}};
    paths["/auth/logout"]["post"] = std::move(op);
  }
  {
    Json op = Operation("Update profile", "Changes the signed-in user's e-mail address.", true);
    op["parameters"] = BodyParameter("profile", "email");
    op["responses"] = Json{{"200", Answer("Profile updated")},
                           {"400", Answer("Malformed body")},
                           {"401", Answer("No session")}};
    paths["/auth/profile"]["put"] = std::move(op);
  }
  {
    Json op = Operation("Current session", "Returns the signed-in user.", true);
    op["responses"] = Json{{"200", Answer("The user")}, {"401", Answer("No session")}};
    paths["/auth/session"]["get"] = std::move(op);
  }
  {
    Json op = Operation("Create the first administrator",
                        "Creates the first administrator account while no user exists.", false);
    op["parameters"] = BodyParameter("credentials", "username and password");
    op["responses"] = Json{{"200", Answer("Administrator created and signed in")},
                           {"400", Answer("Malformed body")},
                           {"409", Answer("An administrator exists already")},
                           {"429", Answer("Too many attempts from this address")}};
    paths["/auth/setup"]["post"] = std::move(op);
  }
  {
    Json op =
        Operation("Set-up state", "Tells whether the first administrator is still needed.", false);
    // The description is plain text that happens to look like JSON; the schema beside it stays the
    // generic object.
    op["responses"] = Json{{"200", Answer("{\"setupRequired\": bool}")}};
    paths["/auth/setup/check"]["get"] = std::move(op);
  }
  return paths;
}

}  // namespace

// Designated initializers must follow the member order of SwaggerSpec, so reordering the struct
// means reordering this list.
const SwaggerSpec SwaggerInfo = {
    .Version = "1.0",
    .Host = "localhost:8080",
    .BasePath = "/api/v1",
    .Schemes = {},
    .Title = "Quorvelane API",
    .Description = "This is the Quorvelane API server.",
    .InfoInstanceName = "swagger",
};

std::string ReadDoc(const SwaggerSpec& spec) {
  Json doc;
  // An empty vector becomes an empty array, not null, so the member keeps its type.
  doc["schemes"] = spec.Schemes;
  doc["swagger"] = "2.0";
  doc["info"] =
      Json{{"description", spec.Description},
           {"title", spec.Title},
           {"termsOfService", "Each installation's operator sets its own terms of service."},
           {"contact", Json{{"name", "Quorvelane maintainers"}}},
           {"license", Json{{"name", "See the LICENSE file shipped with Quorvelane"}}},
           {"version", spec.Version}};
  doc["host"] = spec.Host;
  doc["basePath"] = spec.BasePath;
  doc["paths"] = Paths();
  // Swagger 2.0 has no bearer type, so the token is declared as an API key in the Authorization
  // header. The user therefore has to enter the whole value, including the word "Bearer".
  doc["securityDefinitions"] =
      Json{{"BearerAuth", Json{{"description", "A session token: \"Bearer <token>\""},
                               {"type", "apiKey"},
                               {"name", "Authorization"},
                               {"in", "header"}}}};
  return base::DumpJSON(doc);
}

}  // namespace qv::docs
