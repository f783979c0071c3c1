// Device authorization, the device page's two calls, and the device-code grant.
#include "api/oidc/device.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "api/middleware/auth_middleware.h"
#include "api/oidc/authorize.h"
#include "api/oidc/discovery.h"
#include "api/oidc/provider.h"
#include "api/oidc/token.h"
#include "base/random.h"
#include "base/rfc3339.h"
#include "db/oidc_clients.h"
#include "db/oidc_grants.h"
#include "http/json_bind.h"

namespace qv::api {
namespace {

// Runs the device flow as a small state machine kept in a database row. The authorize handler
// inserts a "pending" row under a device code and a user code, the consent handler turns it to
// "approved" or "denied" by user code, and the exchange reads it by device code on each poll. An
// approved row is deleted before tokens are issued, so it serves one poll. The handlers share no
// state in memory; the row carries the scope, the user and the expiry between them.
constexpr int64_t kDeviceLifetimeSeconds = 600;
constexpr int64_t kPollInterval = 5;

// Expiry times are written and checked with the same clock, the provider's when there is one and
// the system clock otherwise.
const base::Clock& ClockOf(const Deps& deps) {
  return deps.oidc != nullptr ? deps.oidc->Clock() : base::SystemClock::Instance();
}

// Returning void lets the handlers write "return OAuthError(...)" and so answer and stop in one
// statement.
void OAuthError(http::Context& c, int status, std::string_view error) {
  c.JSON(status, nlohmann::json{{"error", error}});
}

constexpr http::FieldSpec kVerifyFields[] = {{"user_code", http::JSONType::kString, true}};
constexpr http::FieldSpec kConsentFields[] = {{"user_code", http::JSONType::kString, true},
                                              {"approved", http::JSONType::kBoolean}};

}  // namespace

std::expected<std::string, std::string> generateUserCode() {
  // 28 divides 252: bytes of 252 and above are drawn again, so every character is uniform.
  std::string out;
  // A batch of 16 bytes is normally enough for eight characters; if too many were rejected, the
  // loop draws another and continues the same code. For example, byte 30 gives 30 % 28 = 2, the
  // letter D. The hyphen goes in just before the fifth character, so the finished length is nine.
  while (out.size() < 9) {
    auto bytes = base::RandomBytes(16);
    if (!bytes) return std::unexpected(bytes.error());
    for (unsigned char b : *bytes) {
      if (b >= 252) continue;
      if (out.size() == 4) out.push_back('-');
      out.push_back(kUserCodeAlphabet[b % kUserCodeAlphabet.size()]);
      if (out.size() == 9) break;
    }
  }
  return out;
}

void handleDeviceCodeExchange(const Deps& deps, http::Context& c, const std::string& client_id) {
  const std::string device_code = c.DefaultPostForm("device_code", "");
  if (deps.db == nullptr) return OAuthError(c, 500, "server_error");
  db::OIDCGrantStore grants(*deps.db);
  auto found = grants.FindDevice(device_code);
  // A failed lookup, an unknown code and another client's code get the same answer, so the reply
  // does not tell a client that the code exists elsewhere.
  if (!found || !found->has_value() || (*found)->client_id != client_id) {
    return OAuthError(c, 400, "invalid_grant");
  }
  // This refers into `found`, which must stay alive until the tokens are issued: the user and
  // scope are still read from it after the database row has been deleted.
  const db::DeviceCodeRow& row = **found;
  auto expires = base::ParseRFC3339(row.expires_at);
  // Expiry is tested before the status, so an approved row that is too old yields expired_token.
  // An expiry that does not parse counts as passed; a poll at the exact expiry instant is still
  // accepted.
  if (!expires || ClockOf(deps).Now() > expires->time) {
    return OAuthError(c, 400, "expired_token");
  }
  if (row.status == "pending") return OAuthError(c, 400, "authorization_pending");
  if (row.status == "denied") return OAuthError(c, 400, "access_denied");
  if (row.status != "approved") return OAuthError(c, 400, "invalid_grant");
  // This check precedes the take, so a row without a user is not consumed by the failure.
  if (!row.user_id) return OAuthError(c, 500, "server_error");
  // One hand-over: only the poll whose delete removed the approved row gets tokens.
  auto taken = grants.TakeApprovedDevice(device_code);
  if (!taken) return OAuthError(c, 500, "server_error");
  // Another poll can take the row between the lookup and the delete. The one that removed nothing
  // ends here without tokens.
  if (*taken != 1) return OAuthError(c, 400, "invalid_grant");
  issueOIDCTokens(deps, c, client_id, *row.user_id, row.scope);
}

http::HandlerFunc MakeOIDCDeviceAuthorize(const Deps& deps) {
  return [deps](http::Context& c) {
    auto client = authenticateOIDCClient(deps, c, ClientAuthMode::kToken, 400);
    if (!client) return;
    auto device_code = base::RandomHex(32);
    if (!device_code || deps.db == nullptr) return OAuthError(c, 500, "server_error");
    auto user_code = generateUserCode();
    if (!user_code) return OAuthError(c, 500, "server_error");
    std::string scope = c.DefaultPostForm("scope", "");
    if (scope.empty()) scope = std::string(kDefaultOIDCScope);
    const auto expires = ClockOf(deps).Now() + std::chrono::seconds(kDeviceLifetimeSeconds);
    // No user is attached yet; the consent handler supplies one. The expiry is stored as RFC 3339
    // text, which the exchange parses again.
    db::DeviceCodeRow row{
        *user_code, *client, scope, std::nullopt, base::FormatRFC3339Local(expires), "pending"};
    if (auto ok = db::OIDCGrantStore(*deps.db).InsertDevice(*device_code, row); !ok) {
      return OAuthError(c, 500, "server_error");
    }
    const std::string v = getOIDCIssuer(c) + "/oauth/device";
    c.JSON(200, nlohmann::json{{"device_code", *device_code},
                               {"user_code", *user_code},
                               {"verification_uri", v},
                               {"verification_uri_complete", v + "?user_code=" + *user_code},
                               {"expires_in", kDeviceLifetimeSeconds},
                               {"interval", kPollInterval}});
  };
}

http::HandlerFunc MakeOIDCDeviceVerify(const Deps& deps) {
  return [deps](http::Context& c) {
    auto body = c.ShouldBindJSON(std::span<const http::FieldSpec>(kVerifyFields));
    if (!body) {
      // Binding may have written a reply of its own already; the check prevents a second one.
      if (!c.Written()) OAuthError(c, 400, body.error().message);
      return;
    }
    const std::string user_code = (*body)["user_code"].get<std::string>();
    if (deps.db == nullptr) return OAuthError(c, 400, "invalid_user_code");
    auto row = db::OIDCGrantStore(*deps.db).PendingByUserCode(user_code);
    if (!row || !row->has_value()) return OAuthError(c, 400, "invalid_user_code");
    // The name is only for display: if the lookup fails or finds no client, it stays empty and the
    // reply is still 200.
    std::string name;
    if (auto n = db::OIDCClientStore(*deps.db).NameOf((*row)->client_id); n && n->has_value()) {
      name = **n;
    }
    c.JSON(200, nlohmann::json{{"status", (*row)->status},
                               {"scope", (*row)->scope},
                               {"client_id", (*row)->client_id},
                               {"client_name", name}});
  };
}

http::HandlerFunc MakeOIDCDeviceConsent(const Deps& deps) {
  return [deps](http::Context& c) {
    // The deciding user comes from the request context, not from the body, and is required before
    // the body is read.
    auto user = c.GetInt64(kUserIDKey);
    if (!user) return OAuthError(c, 401, "Unauthorized");
    auto body = c.ShouldBindJSON(std::span<const http::FieldSpec>(kConsentFields));
    if (!body) {
      if (!c.Written()) OAuthError(c, 400, body.error().message);
      return;
    }
    const std::string user_code = (*body)["user_code"].get<std::string>();
    // Consent has to be explicit. `approved` is not marked required, so a body with only a
    // user_code counts as a denial.
    bool approved = false;
    if (auto it = body->find("approved"); it != body->end() && it->is_boolean()) {
      approved = it->get<bool>();
    }
    const std::string status = approved ? "approved" : "denied";
    if (deps.db == nullptr) return OAuthError(c, 500, "server_error");
    auto changed = db::OIDCGrantStore(*deps.db).DecideDevice(user_code, status, *user);
    if (!changed) return OAuthError(c, 500, "server_error");
    // No changed row means the user code matched nothing that could be decided.
    if (*changed == 0) return OAuthError(c, 400, "invalid_user_code");
    c.JSON(200, nlohmann::json{{"status", status}});
  };
}

}  // namespace qv::api
