// The client registry handlers.
#include "api/oidc/clients.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/audit_event.h"
#include "api/bind.h"
#include "api/errors.h"
#include "api/oidc/provider.h"
#include "base/json.h"
#include "base/random.h"
#include "db/audit.h"
#include "db/oidc_clients.h"
#include "db/oidc_grants.h"
#include "http/json_bind.h"
#include "logging/logger.h"

namespace qv::api {
namespace {

// CreateClientRequest is the registration body. A list member that is not text is refused
// like a member of the wrong type.
struct CreateClientRequest {
  // Both members are marked required, and FromJSON leans on that. It indexes the body without
  // looking for the keys first, and nlohmann's const operator[] must not be given a key that is
  // missing.
  static constexpr http::FieldSpec kFields[] = {{"name", http::JSONType::kString, true},
                                                {"redirect_uris", http::JSONType::kArray, true}};
  static CreateClientRequest FromJSON(const nlohmann::ordered_json& body) {
    CreateClientRequest r;
    r.name = body["name"].get<std::string>();
    for (const auto& uri : body["redirect_uris"]) {
      if (!uri.is_string()) {
        // The flag records the bad element because this function has no way to answer the request
        // itself. MakeCreateOIDCClient tests it before the empty check, so [5] is reported as a
        // list of the wrong type and not as an empty one.
        r.bad_list = true;
        continue;
      }
      r.redirect_uris.push_back(uri.get<std::string>());
    }
    return r;
  }
  std::string name;
  std::vector<std::string> redirect_uris;
  bool bad_list = false;
};

// DecodeURIs reads a stored redirect list; anything but a list of texts reads as empty.
std::vector<std::string> DecodeURIs(const std::string& text) {
  std::vector<std::string> out;
  auto parsed = base::ParseJSON(text);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& v : *parsed) {
    // One element of another type discards the texts already collected: ["a", 5] reads as [], not
    // as ["a"].
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

http::HandlerFunc MakeGetOIDCClients(const Deps& deps) {
  return [db = deps.db](http::Context& c) {
    if (db == nullptr) return InternalError(c, "Failed to query clients");
    auto rows = db::OIDCClientStore(*db).List();
    if (!rows) return InternalError(c, "Failed to query clients");
    // Starting from an explicit array makes an empty registry answer "clients": [] where a
    // default-constructed value would print null.
    nlohmann::json clients = nlohmann::json::array();
    for (const db::OIDCClientRow& r : *rows) {
      // Each inner brace list is a pair that begins with a string, which is what makes nlohmann
      // build an object here and not a nested array.
      clients.push_back({{"id", r.id},
                         {"name", r.name},
                         {"redirect_uris", DecodeURIs(r.redirect_uris)},
                         {"created_at", r.created_at}});
    }
    c.JSON(200, nlohmann::json{{"clients", clients}});
  };
}

http::HandlerFunc MakeCreateOIDCClient(const Deps& deps) {
  return [db = deps.db](http::Context& c) {
    auto req = BindOrReply<CreateClientRequest>(c);
    // BindOrReply has already answered a body it refused, so writing here would send a second
    // reply.
    if (!req) return;
    if (req->bad_list) return BadRequest(c, "field \"redirect_uris\" must be a list of strings");
    if (req->redirect_uris.empty()) {
      return BadRequest(c, "At least one redirect_uri is required");
    }
    // Both random values are drawn before the insert, so a failed draw leaves no client row
    // behind. In hex they are 32 and 64 characters long.
    auto id = base::RandomHex(16);
    if (!id) {
      logging::Default().Info("OIDC: failed to create client", {{"error", id.error()}});
      return InternalError(c, "Failed to create client");
    }
    auto secret = base::RandomHex(32);
    if (!secret) {
      logging::Default().Info("OIDC: failed to create client", {{"error", secret.error()}});
      return InternalError(c, "Failed to create client");
    }
    // The list is stored as JSON text, the form DecodeURIs reads back for the listing and
    // isAllowedRedirectURI takes as its stored list.
    const std::string uris = base::DumpJSON(nlohmann::json(req->redirect_uris));
    // A missing database is turned into the same error type that Create returns, so both cases
    // share the log line and the 500 below. Create receives the digest of the secret; the plain
    // value goes out in the 201 body and cannot be rebuilt from the row.
    auto created = db == nullptr
                       ? std::expected<void, db::Error>(
                             std::unexpected(db::Error{std::string(db::kClosedMessage)}))
                       : db::OIDCClientStore(*db).Create(*id, SHA256Hex(*secret), req->name, uris);
    if (!created) {
      logging::Default().Info("OIDC: failed to create client",
                              {{"error", created.error().message}});
      return InternalError(c, "Failed to create client");
    }
    db::RecordAudit(
        db, AuditEventFrom(db, c, "oidc_client_create", "oidc_client", *id, "name=" + req->name));
    c.JSON(201, nlohmann::json{
                    {"client_id", *id},
                    {"client_secret", *secret},
                    {"name", req->name},
                    {"redirect_uris", req->redirect_uris},
                    {"message", "Save the client_secret now \u2014 it cannot be retrieved later"},
                });
  };
}

http::HandlerFunc MakeDeleteOIDCClient(const Deps& deps) {
  return [db = deps.db](http::Context& c) {
    const std::string id = c.Param("id");
    if (id.empty()) return BadRequest(c, "Client ID is required");
    if (db == nullptr) return InternalError(c, "Failed to delete client");
    auto deleted = db::OIDCClientStore(*db).Delete(id);
    if (!deleted) return InternalError(c, "Failed to delete client");
    // Zero deleted rows means the id is unknown. Returning here keeps the grant calls and the
    // audit entry for clients that existed.
    if (*deleted == 0) return NotFoundError(c, "Client not found");
    db::OIDCGrantStore grants(*db);
    (void)grants.RevokeClientRefreshTokens(id);
    (void)grants.DeleteClientCodes(id);
    db::RecordAudit(db, AuditEventFrom(db, c, "oidc_client_delete", "oidc_client", id));
    c.JSON(200, nlohmann::json{{"message", "Client deleted and tokens revoked"}});
  };
}

}  // namespace qv::api
