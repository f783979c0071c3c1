// Token exchange, userinfo, revocation and introspection.
#include "api/oidc/token.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "api/oidc/device.h"
#include "api/oidc/discovery.h"
#include "api/oidc/provider.h"
#include "base/random.h"
#include "base/rfc3339.h"
#include "base/text.h"
#include "db/oidc_clients.h"
#include "db/oidc_grants.h"
#include "db/users.h"
#include "logging/logger.h"

namespace qv::api {
namespace {

// Authenticates the client on the token, revoke and introspect endpoints before looking at the
// grant or token it presents. Exchanges of authorization codes and refresh tokens find the stored
// row, check it, claim it with a store update whose result settles races, and end in
// issueOIDCTokens. Access and id tokens are signed by the shared provider and not stored, while
// refresh tokens are database rows, so introspection has a separate path for each kind. Userinfo
// needs no client credentials: the bearer token names the user, whose profile is read afresh.
constexpr int64_t kTokenLifetimeSeconds = 3600;
// 30 days, or 2,592,000 seconds. Each refresh issues a new token with a new full term, so a client
// that keeps refreshing in time does not run out.
constexpr std::chrono::seconds kRefreshLifetime{30 * 24 * 3600};

// Expiry checks and new timestamps use the provider's clock, the same one Verify applies to exp
// and nbf, so both judge a token by the same time. The system clock serves when there is no
// provider.
const base::Clock& ClockOf(const Deps& deps) {
  return deps.oidc != nullptr ? deps.oidc->Clock() : base::SystemClock::Instance();
}

// An empty description is left out of the body. The void result lets a handler answer and stop in
// one statement, "return OAuthError(...)".
void OAuthError(http::Context& c, int status, std::string_view error,
                std::string_view description = "") {
  nlohmann::json body{{"error", error}};
  if (!description.empty()) body["error_description"] = description;
  c.JSON(status, body);
}

// A missing field reads as empty text, so callers cannot tell it from one sent empty.
std::string Form(http::Context& c, std::string_view key) { return c.DefaultPostForm(key, ""); }

// The size test must come first, because CRYPTO_memcmp reads a.size() bytes from both buffers. Its
// running time does not depend on where the digests differ, which == would not promise.
bool SameDigest(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string ClaimText(const nlohmann::json& claims, const char* key) {
  auto it = claims.find(key);
  return it != claims.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Reads through double so that whole and fractional claims both work, and drops the fraction:
// 1700000000.9 gives 1700000000. A missing or non-numeric claim gives 0.
int64_t ClaimWhole(const nlohmann::json& claims, const char* key) {
  auto it = claims.find(key);
  if (it == claims.end() || !it->is_number()) return 0;
  const double v = std::trunc(it->get<double>());
  // The bounds lie just inside the int64_t range (2^63 is about 9.223e18), outside which the cast
  // is undefined. The test is negated so that NaN, which fails both comparisons, also gives 0.
  if (!(v >= -9.2e18 && v <= 9.2e18)) return 0;
  return static_cast<int64_t>(v);
}

// Expiry reads a stored expires_at; nullopt when it does not parse.
std::optional<base::TimePoint> Expiry(const std::string& text) {
  auto z = base::ParseRFC3339(text);
  if (!z) return std::nullopt;
  return z->time;
}

// The checks all run before the code is marked used, so a request with the wrong client,
// redirect_uri or verifier does not spend it. The user and scope for the new tokens come from the
// stored row, not from the request.
void HandleAuthCodeExchange(const Deps& deps, http::Context& c, const std::string& client_id) {
  const std::string code = Form(c, "code");
  const std::string redirect_uri = Form(c, "redirect_uri");
  const std::string verifier = Form(c, "code_verifier");
  if (deps.db == nullptr) return OAuthError(c, 500, "server_error");
  db::OIDCGrantStore grants(*deps.db);
  auto found = grants.FindCode(code);
  if (!found || !found->has_value()) return OAuthError(c, 400, "invalid_grant");
  const db::AuthCodeRow& row = **found;
  if (row.used) return OAuthError(c, 400, "invalid_grant", "code already used");
  if (row.client_id != client_id) return OAuthError(c, 400, "invalid_grant");
  if (row.redirect_uri != redirect_uri) return OAuthError(c, 400, "invalid_grant");
  auto expires = Expiry(row.expires_at);
  if (!expires) {
    logging::Default().Error("OIDC: failed to parse auth code expiry",
                             {{"raw", row.expires_at}, {"error", "not an RFC 3339 time"}});
    return OAuthError(c, 400, "invalid_grant", "malformed expiry");
  }
  // Strictly greater, so a code presented exactly at its expiry time is still accepted.
  if (ClockOf(deps).Now() > *expires) return OAuthError(c, 400, "invalid_grant", "code expired");
  // PKCE applies when the code was stored with a challenge. Without one, a verifier in the request
  // is ignored.
  if (!row.code_challenge.empty() &&
      !verifyPKCE(verifier, row.code_challenge, row.code_challenge_method)) {
    return OAuthError(c, 400, "invalid_grant", "PKCE verification failed");
  }
  // The used flag read above may be stale by now, so this result decides: if two requests both
  // read it as false, the one that gets 0 is refused. From here on the code is spent, even if
  // issuing the tokens fails.
  auto won = grants.MarkCodeUsed(code);
  if (!won) return OAuthError(c, 500, "server_error");
  if (*won == 0) return OAuthError(c, 400, "invalid_grant", "code already used");
  std::string nonce;
  // Taken only after the code is won, because TakeNonce hands a nonce out once and a losing
  // request must not use it up. The key has to be the same digest that was given to RememberNonce.
  if (deps.oidc != nullptr) nonce = deps.oidc->TakeNonce(db::GrantDigest(code)).value_or("");
  issueOIDCTokens(deps, c, client_id, row.user_id, row.scope, nonce);
}

// Trades a refresh token for a complete new set, so the client must replace the one it sent. As
// with codes, the checks come before the token is consumed, and the scope is the stored one, so a
// refresh cannot widen it.
void HandleRefreshTokenExchange(const Deps& deps, http::Context& c, const std::string& client_id) {
  const std::string token = Form(c, "refresh_token");
  if (deps.db == nullptr) return OAuthError(c, 500, "server_error");
  db::OIDCGrantStore grants(*deps.db);
  auto found = grants.FindRefresh(token);
  if (!found || !found->has_value()) return OAuthError(c, 400, "invalid_grant");
  const db::RefreshTokenRow& row = **found;
  if (row.revoked || row.client_id != client_id) return OAuthError(c, 400, "invalid_grant");
  auto expires = Expiry(row.expires_at);
  if (!expires) {
    logging::Default().Error("OIDC: failed to parse refresh token expiry",
                             {{"raw", row.expires_at}, {"error", "not an RFC 3339 time"}});
    return OAuthError(c, 400, "invalid_grant", "malformed expiry");
  }
  if (ClockOf(deps).Now() > *expires) {
    return OAuthError(c, 400, "invalid_grant", "refresh token expired");
  }
  // Two requests can both have read an unrevoked row. The one that gets 0 here lost the race, is
  // logged as a replay and receives no tokens.
  auto won = grants.ConsumeRefresh(token);
  if (!won) return OAuthError(c, 500, "server_error");
  if (*won == 0) {
    logging::Default().Warn("OIDC: refresh token replay detected", {{"client_id", client_id}});
    return OAuthError(c, 400, "invalid_grant", "token already consumed");
  }
  issueOIDCTokens(deps, c, client_id, row.user_id, row.scope);
}

// IntrospectAccess answers the access path's result, or nullopt when the token is not a valid
// provider token whose audience is this client.
std::optional<nlohmann::json> IntrospectAccess(const Deps& deps, const std::string& token,
                                               const std::string& client_id) {
  if (deps.oidc == nullptr) return std::nullopt;
  // Verify also refuses a token past its exp, so expiry needs no check of its own here and ends as
  // nullopt.
  auto claims = deps.oidc->Verify(token);
  if (!claims) return std::nullopt;
  auto aud = claims->find("aud");
  // issueOIDCTokens writes aud as a single string, so an array is refused just like another
  // client's id.
  if (aud == claims->end() || !aud->is_string() || aud->get<std::string>() != client_id) {
    return std::nullopt;
  }
  return nlohmann::json{{"active", true},
                        {"sub", ClaimText(*claims, "sub")},
                        {"client_id", client_id},
                        {"scope", ClaimText(*claims, "scope")},
                        {"exp", ClaimWhole(*claims, "exp")},
                        {"iat", ClaimWhole(*claims, "iat")},
                        {"token_type", "Bearer"}};
}

// Answers nullopt for an unknown token, a failed lookup or another client's token, and an inactive
// result for this client's revoked or expired one. The handler sends the same reply for both, so a
// client learns nothing about tokens that are not its own.
std::optional<nlohmann::json> IntrospectRefresh(const Deps& deps, const std::string& token,
                                                const std::string& client_id) {
  if (deps.db == nullptr) return std::nullopt;
  auto found = db::OIDCGrantStore(*deps.db).FindRefresh(token);
  if (!found || !found->has_value() || (*found)->client_id != client_id) return std::nullopt;
  const db::RefreshTokenRow& row = **found;
  if (row.revoked) return nlohmann::json{{"active", false}};
  if (auto expires = Expiry(row.expires_at); expires && ClockOf(deps).Now() > *expires) {
    return nlohmann::json{{"active", false}};
  }
  return nlohmann::json{{"active", true},
                        {"sub", std::to_string(row.user_id)},
                        {"client_id", client_id},
                        {"scope", row.scope},
                        {"token_type", "refresh_token"}};
}

}  // namespace

// An empty method counts as "plain", where verifier and challenge must be equal. Method names are
// matched exactly, and an unknown one fails.
bool verifyPKCE(std::string_view verifier, std::string_view challenge, std::string_view method) {
  if (verifier.empty()) return false;
  if (method.empty() || method == "plain") return verifier == challenge;
  if (method != "S256") return false;
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), md);
  // The 32 digest bytes become 43 base64url characters without padding, so a challenge stored with
  // a trailing "=" would not match.
  return Base64URL(std::string_view(reinterpret_cast<const char*>(md), sizeof(md))) == challenge;
}

// Answers the authenticated client id. On nullopt the error response has already been written, so
// the caller must return without writing another.
std::optional<std::string> authenticateOIDCClient(const Deps& deps, http::Context& c,
                                                  ClientAuthMode mode, int status) {
  std::string client_id = Form(c, "client_id");
  std::string secret = Form(c, "client_secret");
  // Form fields win over the Basic header. With no form id, both values come from the header. With
  // form id "app", the header supplies the secret only if its user is also "app" and the form
  // secret is empty; otherwise the header is ignored.
  if (auto basic = c.BasicAuth()) {
    if (client_id.empty()) {
      client_id = basic->user;
      secret = basic->password;
    } else if (basic->user == client_id && secret.empty()) {
      secret = basic->password;
    }
  }
  if (mode == ClientAuthMode::kRequireID && client_id.empty()) {
    OAuthError(c, status, "invalid_client", "client authentication required");
    return std::nullopt;
  }
  std::optional<std::string> stored;
  if (deps.db != nullptr) {
    auto hash = db::OIDCClientStore(*deps.db).SecretHashOf(client_id);
    if (hash && hash->has_value()) stored = **hash;
  }
  // A missing database, a failed lookup and an unknown id leave `stored` empty and get the same
  // answer as a wrong secret. The stored hash must be lower-case hex, as SHA256Hex writes it, or
  // no secret matches.
  if (!stored || !SameDigest(SHA256Hex(secret), *stored)) {
    OAuthError(c, status, "invalid_client");
    return std::nullopt;
  }
  return client_id;
}

// Both signatures and the random token are made before the refresh row is inserted, so a failure
// in any of them leaves no row behind. The reply goes out last, so a client does not receive a
// refresh token that was not stored.
void issueOIDCTokens(const Deps& deps, http::Context& c, const std::string& client_id,
                     int64_t user_id, const std::string& scope, const std::string& nonce) {
  if (deps.oidc == nullptr || !deps.oidc->HasKey()) return OAuthError(c, 500, "server_error");
  const std::string issuer = getOIDCIssuer(c);
  // A missing database is turned into an error value so that one branch below handles it together
  // with a failed lookup and an unknown user. Passing that branch also proves deps.db is not null,
  // which the insert further down relies on.
  auto account = deps.db != nullptr
                     ? db::UserStore(*deps.db).FindByID(user_id)
                     : std::expected<std::optional<db::UserAccount>, db::Error>(
                           std::unexpected(db::Error{std::string(db::kClosedMessage)}));
  if (!account || !account->has_value()) {
    logging::Default().Error(
        "OIDC: failed to fetch user info during token issuance",
        {{"user_id", user_id}, {"error", !account ? account.error().message : "no such user"}});
    return OAuthError(c, 500, "server_error");
  }
  const models::User& user = (*account)->user;
  const auto now_tp = ClockOf(deps).Now();
  // Rounds down to whole seconds: a time of 1700000000.7 gives iat 1700000000 and exp 1700003600.
  const int64_t iat = std::chrono::floor<std::chrono::seconds>(now_tp.time_since_epoch()).count();
  const int64_t exp = iat + kTokenLifetimeSeconds;
  const std::string sub = std::to_string(user_id);

  nlohmann::ordered_json id_claims{{"iss", issuer},       {"sub", sub},
                                   {"aud", client_id},    {"iat", iat},
                                   {"exp", exp},          {"name", user.Username},
                                   {"email", user.Email}, {"picture", user.AvatarURL},
                                   {"role", user.Role}};
  if (!nonce.empty()) id_claims["nonce"] = nonce;
  auto id_token = deps.oidc->Sign(id_claims);
  if (!id_token) {
    logging::Default().Error("OIDC: failed to sign id_token", {{"error", id_token.error()}});
    return OAuthError(c, 500, "server_error");
  }
  // Carries the scope but no profile fields, which is why userinfo reads the user from the
  // database.
  nlohmann::ordered_json access_claims{{"iss", issuer}, {"sub", sub}, {"aud", client_id},
                                       {"iat", iat},    {"exp", exp}, {"scope", scope}};
  auto access_token = deps.oidc->Sign(access_claims);
  if (!access_token) {
    logging::Default().Error("OIDC: failed to sign access_token",
                             {{"error", access_token.error()}});
    return OAuthError(c, 500, "server_error");
  }
  auto refresh = base::RandomHex(32);
  if (!refresh) {
    logging::Default().Error("crypto/rand failure during OIDC refresh token generation",
                             {{"error", refresh.error()}});
    return OAuthError(c, 500, "server_error");
  }
  // Expiry is stored as RFC 3339 text, the form that Expiry parses back on exchange and
  // introspection. The last field marks the row as not revoked.
  db::RefreshTokenRow row{client_id, user_id, scope,
                          base::FormatRFC3339Local(now_tp + kRefreshLifetime), false};
  if (auto ok = db::OIDCGrantStore(*deps.db).InsertRefresh(*refresh, row); !ok) {
    return OAuthError(c, 500, "server_error");
  }
  c.JSON(200, nlohmann::json{{"access_token", *access_token},
                             {"token_type", "Bearer"},
                             {"expires_in", kTokenLifetimeSeconds},
                             {"refresh_token", *refresh},
                             {"id_token", *id_token},
                             {"scope", scope}});
}

http::HandlerFunc MakeOIDCToken(const Deps& deps) {
  // Captures deps by copy, since the handler runs long after the reference passed to the factory
  // may be gone.
  return [deps](http::Context& c) {
    auto client = authenticateOIDCClient(deps, c, ClientAuthMode::kToken);
    if (!client) return;
    const std::string grant = Form(c, "grant_type");
    if (grant == "authorization_code") return HandleAuthCodeExchange(deps, c, *client);
    if (grant == "refresh_token") return HandleRefreshTokenExchange(deps, c, *client);
    if (grant == kDeviceCodeGrant) return handleDeviceCodeExchange(deps, c, *client);
    OAuthError(c, 400, "unsupported_grant_type");
  };
}

http::HandlerFunc MakeOIDCUserInfo(const Deps& deps) {
  return [deps](http::Context& c) {
    const std::string header = c.GetHeader("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (!std::string_view(header).starts_with(kBearer)) {
      return OAuthError(c, 401, "invalid_token");
    }
    if (deps.oidc == nullptr) return OAuthError(c, 401, "invalid_token");
    auto claims = deps.oidc->Verify(std::string_view(header).substr(kBearer.size()));
    if (!claims) return OAuthError(c, 401, "invalid_token");
    const std::string sub = ClaimText(*claims, "sub");
    auto id = base::ParseInt(sub);
    // Starts as an error so that a sub that is not a number, or a missing database, falls into the
    // same failure branch as a failed lookup.
    std::expected<std::optional<db::UserAccount>, db::Error> account =
        std::unexpected(db::Error{"no such user"});
    if (id && deps.db != nullptr) account = db::UserStore(*deps.db).FindByID(*id);
    if (!account || !account->has_value()) {
      logging::Default().Error(
          "OIDC: failed to fetch user info during userinfo request",
          {{"sub", sub}, {"error", !account ? account.error().message : "no such user"}});
      return OAuthError(c, 401, "invalid_token", "user not found");
    }
    const models::User& user = (*account)->user;
    c.JSON(200, nlohmann::json{{"sub", sub},
                               {"name", user.Username},
                               {"email", user.Email},
                               {"picture", user.AvatarURL},
                               {"role", user.Role}});
  };
}

http::HandlerFunc MakeOIDCRevoke(const Deps& deps) {
  return [deps](http::Context& c) {
    auto client = authenticateOIDCClient(deps, c, ClientAuthMode::kRequireID);
    if (!client) return;
    const std::string token = Form(c, "token");
    if (token.empty()) return OAuthError(c, 400, "invalid_request");
    // The result is dropped, so the client gets the same 200 and empty object whether or not the
    // token was found.
    if (deps.db != nullptr) (void)db::OIDCGrantStore(*deps.db).RevokeRefresh(token, *client);
    c.JSON(200, nlohmann::json::object());
  };
}

http::HandlerFunc MakeOIDCIntrospect(const Deps& deps) {
  return [deps](http::Context& c) {
    auto client = authenticateOIDCClient(deps, c, ClientAuthMode::kRequireID);
    if (!client) return;
    const std::string token = Form(c, "token");
    if (token.empty()) return OAuthError(c, 400, "invalid_request", "token parameter required");
    const std::string hint = Form(c, "token_type_hint");
    std::optional<nlohmann::json> found;
    // A hint of "access_token" or "refresh_token" limits the search to that kind; any other value,
    // or none, tries both. With no hint, a refresh token fails Verify, gives nullopt and is then
    // looked up in the database.
    if (hint != "refresh_token") found = IntrospectAccess(deps, token, *client);
    if (!found && hint != "access_token") found = IntrospectRefresh(deps, token, *client);
    c.JSON(200, found.value_or(nlohmann::json{{"active", false}}));
  };
}

}  // namespace qv::api
