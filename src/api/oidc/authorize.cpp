// The authorization endpoint and the consent decision.
#include "api/oidc/authorize.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "api/auth/session_cookie.h"
#include "api/middleware/auth_middleware.h"
#include "api/middleware/client_fingerprint.h"
#include "api/oidc/discovery.h"
#include "api/oidc/provider.h"
#include "base/json.h"
#include "base/random.h"
#include "base/rfc3339.h"
#include "base/text.h"
#include "db/oidc_clients.h"
#include "db/oidc_grants.h"
#include "db/session_store.h"
#include "http/json_bind.h"
#include "http/url.h"
#include "logging/logger.h"

namespace qv::api {
namespace {

// Issues authorization codes, the first half of the OAuth code flow. The authorization handler
// checks the client and redirect URI, then the session cookie. It redirects straight back with a
// code when recorded consent covers the scope, and otherwise hands the request's parameters to the
// consent page. The consent handler takes the decision, repeats the checks on the values it
// receives and answers the address to go to. Both handlers issue codes through
// generateAndStoreAuthCode, and what links the two steps is the request's parameters and the
// database.
constexpr std::chrono::seconds kCodeLifetime{600};
// Requested and granted scopes are both split on this set, so ScopeCovered compares words cut by
// the same rule.
constexpr std::string_view kBlanks = " \t\n\r\v\f";

// The provider's clock wins when there is a provider, so code expiry follows whatever time the
// provider runs on.
const base::Clock& ClockOf(const Deps& deps) {
  return deps.oidc != nullptr ? deps.oidc->Clock() : base::SystemClock::Instance();
}

void OAuthError(http::Context& c, int status, std::string_view error) {
  c.JSON(status, nlohmann::json{{"error", error}});
}

// RedirectURIsOf reads the client's stored list; nullopt for no client or a failed read.
std::optional<std::string> RedirectURIsOf(const Deps& deps, const std::string& client_id) {
  if (deps.db == nullptr) return std::nullopt;
  auto uris = db::OIDCClientStore(*deps.db).RedirectURIsOf(client_id);
  // The outer value tells whether the read worked and the inner one whether the client exists;
  // both must hold before the double dereference.
  if (!uris || !uris->has_value()) return std::nullopt;
  return **uris;
}

// A missing database or a failed read counts as no consent, so the user is asked again rather than
// a code being issued on a guess.
bool HasExistingConsent(const Deps& deps, int64_t user, const std::string& client,
                        const std::string& scope) {
  if (deps.db == nullptr) return false;
  auto granted = db::OIDCGrantStore(*deps.db).ConsentScope(user, client);
  if (!granted || !granted->has_value()) return false;
  return ScopeCovered(scope, **granted);
}

// Failure is only logged, because the caller has already stored the code. The user still gets in
// and meets the consent page again next time.
void RecordConsent(const Deps& deps, int64_t user, const std::string& client,
                   const std::string& scope) {
  // A missing database is turned into the same error type as a failed write, so one branch below
  // logs both.
  auto ok = deps.db == nullptr ? std::expected<void, db::Error>(
                                     std::unexpected(db::Error{std::string(db::kClosedMessage)}))
                               : db::OIDCGrantStore(*deps.db).RecordConsent(user, client, scope);
  if (!ok) {
    logging::Default().Error(
        "OIDC: failed to record consent",
        {{"user_id", user}, {"client_id", client}, {"error", ok.error().message}});
  }
}

// The address must already contain a query, since the state is joined with "&". An empty state is
// left out altogether.
std::string WithState(std::string address, std::string_view state) {
  if (!state.empty()) address += "&state=" + http::QueryEscape(state);
  return address;
}

std::string_view Separator(std::string_view uri) {
  return uri.find('?') == std::string_view::npos ? "?" : "&";
}

// LoginRedirect sends the browser to the login page, coming back to this very request.
void LoginRedirect(http::Context& c) {
  std::string target = c.RawPath();
  if (!c.RawQuery().empty()) target += "?" + c.RawQuery();
  // Escaping keeps the whole original query inside return_to: "?a=1&b=2" travels as
  // "%3Fa%3D1%26b%3D2", so its "&" cannot start a new parameter of the login page.
  c.Redirect(307, "/login?return_to=" + http::QueryEscape(target));
}

// SignedInUser reads the session cookie for the authorization endpoint. nullopt: go to the
// login page (no cookie, a refused token, a revoked one, or one bound to another client);
// -1: the session key is missing (answered 500 by the caller).
std::optional<int64_t> SignedInUser(const Deps& deps, http::Context& c) {
  auto cookie = c.Cookie(kSessionCookieName);
  if (!cookie) return std::nullopt;
  const std::string_view token = base::TrimSpace(*cookie);
  if (token.empty()) return std::nullopt;
  auto session = extractUserIDFromJWT(KeyOr(deps.session_key), token);
  if (!session) {
    if (session.error().kind == SessionReadError::Kind::kNoKey) return -1;
    return std::nullopt;
  }
  const nlohmann::json& claims = session->claims;
  // Revocation is looked up by token id, so it applies when the token carries a textual "jti" and
  // a session store is present.
  if (auto jti = claims.find("jti"); jti != claims.end() && jti->is_string()) {
    if (deps.sessions != nullptr &&
        deps.sessions->IsTokenRevoked(jti->get_ref<const std::string&>())) {
      return std::nullopt;
    }
  }
  // A token with a "cfp" claim is tied to the client it was issued to, so the fingerprint is
  // computed afresh from this request and must match exactly.
  if (auto cfp = claims.find("cfp"); cfp != claims.end() && cfp->is_string()) {
    const auto& expected = cfp->get_ref<const std::string&>();
    const std::string got = clientFingerprint(c);
    if (expected != got) {
      // Only the first eight characters of each fingerprint are logged, enough to tell them apart
      // without writing out the full values.
      logging::Default().Warn("session fingerprint mismatch", {{"user_id", session->user_id},
                                                               {"expected", expected.substr(0, 8)},
                                                               {"got", got.substr(0, 8)},
                                                               {"ip", c.ClientIP()}});
      return std::nullopt;
    }
  }
  // Negative ids are turned away here, which keeps -1 free to mean a missing session key.
  if (session->user_id < 0) return std::nullopt;
  return session->user_id;
}

// ConsentRequest is the consent page's decision.
struct ConsentRequest {
  // The flag after the type marks a field as required; the unmarked ones may be absent and then
  // keep their empty or false value.
  static constexpr http::FieldSpec kFields[] = {
      {"client_id", http::JSONType::kString, true},
      {"redirect_uri", http::JSONType::kString, true},
      {"response_type", http::JSONType::kString, true},
      {"scope", http::JSONType::kString},
      {"state", http::JSONType::kString},
      {"code_challenge", http::JSONType::kString},
      {"code_challenge_method", http::JSONType::kString},
      {"nonce", http::JSONType::kString},
      {"approved", http::JSONType::kBoolean},
  };
  // An absent or non-text field reads as empty, so the handler needs no separate test for optional
  // fields.
  static std::string Text(const nlohmann::ordered_json& body, const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  }
  std::string client_id, redirect_uri, response_type, scope, state, code_challenge,
      code_challenge_method, nonce;
  // Starts as false, so a body without "approved" is handled as a denial.
  bool approved = false;
};

}  // namespace

// Keeps the known words in the order they were asked for, each once: "email foo openid email"
// becomes "email openid". A blank request gets the default scope, while one with only unknown
// words gets just "openid".
std::string validateOIDCScopes(std::string_view requested) {
  if (base::TrimSpace(requested).empty()) return std::string(kDefaultOIDCScope);
  std::vector<std::string_view> kept;
  for (std::string_view word : base::SplitFields(requested, kBlanks)) {
    if (word != "openid" && word != "profile" && word != "email") continue;
    if (std::find(kept.begin(), kept.end(), word) == kept.end()) kept.push_back(word);
  }
  if (kept.empty()) return "openid";
  std::string out;
  for (std::string_view w : kept) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// The stored text must be a JSON array made up of strings; one other element rejects the whole
// list. Matching is exact, so an address differing by a trailing slash is refused.
bool isAllowedRedirectURI(std::string_view uri, std::string_view stored) {
  auto parsed = base::ParseJSON(stored);
  if (!parsed || !parsed->is_array()) return false;
  // This pass runs first because get_ref in the next loop throws on a value that is not a string.
  for (const auto& v : *parsed) {
    if (!v.is_string()) return false;
  }
  for (const auto& v : *parsed) {
    if (v.get_ref<const std::string&>() == uri) return true;
  }
  return false;
}

// Word order does not matter: "email openid" is covered by "openid profile email", but not by
// "openid profile". An empty request is always covered.
bool ScopeCovered(std::string_view requested, std::string_view granted) {
  const auto have = base::SplitFields(granted, kBlanks);
  for (std::string_view word : base::SplitFields(requested, kBlanks)) {
    if (std::find(have.begin(), have.end(), word) == have.end()) return false;
  }
  return true;
}

// A redirect URI with its own query is extended, not broken: "cb?x=1" with code K and state s
// gives "cb?x=1&code=K&state=s", while a plain "cb" gives "cb?code=K&state=s".
std::string CodeRedirect(std::string_view redirect_uri, std::string_view code,
                         std::string_view state) {
  return WithState(std::string(redirect_uri) + std::string(Separator(redirect_uri)) +
                       "code=" + std::string(code),
                   state);
}

std::string DenialRedirect(std::string_view redirect_uri, std::string_view state) {
  return WithState(std::string(redirect_uri) + std::string(Separator(redirect_uri)) +
                       "error=access_denied&error_description=User+denied+access",
                   state);
}

std::expected<std::string, std::string> generateAndStoreAuthCode(const Deps& deps,
                                                                 const AuthCodeRequest& req) {
  auto code = base::RandomHex(32);
  if (!code) return std::unexpected("crypto/rand failure: " + code.error());
  if (deps.db == nullptr) return std::unexpected(std::string(db::kClosedMessage));
  // Computed once and used for both the code's row and the remembered nonce, so the two expire
  // together.
  const auto expires = ClockOf(deps).Now() + kCodeLifetime;
  db::AuthCodeRow row{req.client_id,
                      req.user_id,
                      req.redirect_uri,
                      req.scope,
                      req.code_challenge,
                      req.code_challenge_method,
                      base::FormatRFC3339Local(expires),
                      false};
  if (auto ok = db::OIDCGrantStore(*deps.db).InsertCode(*code, row); !ok) {
    return std::unexpected(ok.error().message);
  }
  // The nonce is remembered only after the insert succeeded, so a failed insert leaves none
  // behind. It is filed under the code's digest, so the code itself is not handed over.
  if (!req.nonce.empty() && deps.oidc != nullptr) {
    deps.oidc->RememberNonce(db::GrantDigest(*code), req.nonce, expires);
  }
  return std::move(*code);
}

http::HandlerFunc MakeOIDCAuthorize(const Deps& deps) {
  // The handler keeps its own copy of deps, because the reference passed in may be gone by the
  // time a request arrives.
  return [deps](http::Context& c) {
    const std::string client_id = c.DefaultQuery("client_id", "");
    const std::string redirect_uri = c.DefaultQuery("redirect_uri", "");
    const std::string response_type = c.DefaultQuery("response_type", "");
    const std::string scope_param = c.DefaultQuery("scope", "");
    const std::string state = c.DefaultQuery("state", "");
    const std::string challenge = c.DefaultQuery("code_challenge", "");
    const std::string method = c.DefaultQuery("code_challenge_method", "");
    const std::string nonce = c.DefaultQuery("nonce", "");

    if (response_type != "code") return OAuthError(c, 400, "unsupported_response_type");
    auto uris = RedirectURIsOf(deps, client_id);
    if (!uris) return OAuthError(c, 400, "invalid_client");
    // The redirect URI is settled before any redirect carries a code. Until it matches the
    // client's list, errors are answered directly as JSON and never sent to that address.
    if (!isAllowedRedirectURI(redirect_uri, *uris)) {
      return OAuthError(c, 400, "invalid_redirect_uri");
    }
    auto user = SignedInUser(deps, c);
    if (!user) return LoginRedirect(c);
    if (*user == -1) return OAuthError(c, 500, "server_error");

    const std::string scope = validateOIDCScopes(scope_param);
    // The filtered scope is compared, not the raw parameter, so unknown words in the request do
    // not bring the consent page back.
    if (HasExistingConsent(deps, *user, client_id, scope)) {
      auto code = generateAndStoreAuthCode(
          deps, {client_id, *user, redirect_uri, scope, challenge, method, nonce});
      if (!code) {
        logging::Default().Error("OIDC: failed to issue auth code for returning consent",
                                 {{"error", code.error()}});
        return OAuthError(c, 500, "server_error");
      }
      return c.Redirect(307, CodeRedirect(redirect_uri, *code, state));
    }
    // The page receives every parameter the consent handler needs to issue the code, since nothing
    // about the pending request is stored here. The scope passed on is the filtered one.
    std::string page = "/oauth/consent?client_id=" + http::QueryEscape(client_id) +
                       "&redirect_uri=" + http::QueryEscape(redirect_uri) +
                       "&response_type=" + http::QueryEscape(response_type) +
                       "&scope=" + http::QueryEscape(scope) + "&state=" + http::QueryEscape(state) +
                       "&code_challenge=" + http::QueryEscape(challenge) +
                       "&code_challenge_method=" + http::QueryEscape(method);
    if (!nonce.empty()) page += "&nonce=" + http::QueryEscape(nonce);
    c.Redirect(307, page);
  };
}

http::HandlerFunc MakeOIDCConsent(const Deps& deps) {
  return [deps](http::Context& c) {
    auto user = c.GetInt64(kUserIDKey);
    if (!user) return OAuthError(c, 401, "Unauthorized");
    auto body = c.ShouldBindJSON(std::span<const http::FieldSpec>(ConsentRequest::kFields));
    if (!body) {
      // Binding may already have answered the request itself; a second answer is written only when
      // it has not.
      if (!c.Written()) OAuthError(c, 400, body.error().message);
      return;
    }
    ConsentRequest req;
    req.client_id = ConsentRequest::Text(*body, "client_id");
    req.redirect_uri = ConsentRequest::Text(*body, "redirect_uri");
    req.response_type = ConsentRequest::Text(*body, "response_type");
    req.scope = ConsentRequest::Text(*body, "scope");
    req.state = ConsentRequest::Text(*body, "state");
    req.code_challenge = ConsentRequest::Text(*body, "code_challenge");
    req.code_challenge_method = ConsentRequest::Text(*body, "code_challenge_method");
    req.nonce = ConsentRequest::Text(*body, "nonce");
    if (auto it = body->find("approved"); it != body->end() && it->is_boolean()) {
      req.approved = it->get<bool>();
    }

    // The address is answered as JSON under two equal keys instead of as a redirect, so the caller
    // has to navigate there itself.
    auto answer = [&](const std::string& address) {
      c.JSON(200, nlohmann::json{{"redirect_uri", address}, {"redirect_url", address}});
    };
    if (!req.approved) {
      // A denial is also sent to the client's address, so that address is checked before it is
      // returned. The response type plays no part here.
      auto uris = RedirectURIsOf(deps, req.client_id);
      if (!uris || !isAllowedRedirectURI(req.redirect_uri, *uris)) {
        return OAuthError(c, 400, "invalid_client_or_redirect_uri");
      }
      return answer(DenialRedirect(req.redirect_uri, req.state));
    }
    if (req.response_type != "code") return OAuthError(c, 400, "unsupported_response_type");
    // These values come from the request body and may differ from what the authorization handler
    // checked, so the client, address and scope are checked again.
    auto uris = RedirectURIsOf(deps, req.client_id);
    if (!uris || !isAllowedRedirectURI(req.redirect_uri, *uris)) {
      return OAuthError(c, 400, "invalid_client_or_redirect_uri");
    }
    const std::string scope = validateOIDCScopes(req.scope);
    auto code =
        generateAndStoreAuthCode(deps, {req.client_id, *user, req.redirect_uri, scope,
                                        req.code_challenge, req.code_challenge_method, req.nonce});
    if (!code) {
      logging::Default().Error("OIDC: failed to store auth code", {{"error", code.error()}});
      return OAuthError(c, 500, "server_error");
    }
    // Consent is recorded after the code is stored, so a failed issue leaves no consent that would
    // skip the page next time.
    RecordConsent(deps, *user, req.client_id, scope);
    answer(CodeRedirect(req.redirect_uri, *code, req.state));
  };
}

}  // namespace qv::api
