// The Google sign-in handlers, the pending sign-ins of enrolled users and the request's base.
#include "api/auth/google_auth.h"
#include "api/auth/login_second_factor.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "api/auth/login_history.h"
#include "api/auth/session_cookie.h"
#include "api/auth/session_token.h"
#include "api/auth/two_factor.h"
#include "api/errors.h"
#include "base/clock.h"
#include "base/http_client.h"
#include "base/random.h"
#include "base/text.h"
#include "config/settings.h"
#include "config/timings.h"
#include "db/database.h"
#include "db/users.h"
#include "http/cookie.h"
#include "http/json_bind.h"
#include "http/url.h"
#include "logging/logger.h"

namespace qv::api {

// Carries a Google sign-in from the redirect out to the session cookie. The login handler puts a
// random state in a cookie, and the callback compares it with the query before it exchanges the
// code, reads the profile and resolves it to an account. An account with a second factor gets no
// session there: its user id is parked in the pending store, the entry's id goes to the browser in
// a cookie, and the two-factor handler redeems it along with a code. Both handlers must therefore
// be built over the same store, whose mutex serialises concurrent requests.
class GooglePendingSignIns {
 public:
  // Put keeps a sign-in of `user_id` from `client` until `expires` under a new random id.
  std::expected<std::string, std::string> Put(int64_t user_id, std::string client,
                                              std::chrono::system_clock::time_point now) {
    // Drawn before the lock is taken, so a failing random source leaves the map untouched.
    auto id = base::RandomHex(32);
    if (!id) return std::unexpected(id.error());
    std::lock_guard lock(mu_);
    // Expired entries nobody redeems are removed only here, on the next Put. The comparison
    // matches the one in Take: an entry made at 12:00:00 is already dead at exactly 12:05:00.
    std::erase_if(entries_, [now](const auto& e) { return e.second.expires <= now; });
    entries_[*id] = Entry{user_id, std::move(client), now + kGoogleTwoFactorLifetime};
    return *id;
  }

  // Take removes the sign-in under `id` and returns its user when it has not expired and was
  // started from `client`.
  std::optional<int64_t> Take(const std::string& id, const std::string& client,
                              std::chrono::system_clock::time_point now) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    Entry e = std::move(it->second);
    // Erased before expiry and client are checked, so an attempt from another address uses the
    // entry up as well. The move above has to come first because erasing invalidates the iterator.
    entries_.erase(it);
    if (e.expires <= now || e.client != client) return std::nullopt;
    return e.user_id;
  }

 private:
  struct Entry {
    int64_t user_id;
    std::string client;
    std::chrono::system_clock::time_point expires;
  };
  // Guards entries_; both public methods hold it for their whole access to the map.
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

std::shared_ptr<GooglePendingSignIns> MakeGooglePendingSignIns() {
  return std::make_shared<GooglePendingSignIns>();
}

namespace {

constexpr http::FieldSpec kCodeFields[] = {{"code", http::JSONType::kString, true}};

// Put and Take both get their time from here, so an entry's expiry is judged by the clock that set
// it, the session key's when there is one.
std::chrono::system_clock::time_point NowOf(const Deps& deps) {
  return (deps.session_key != nullptr ? deps.session_key->Clock() : base::SystemClock::Instance())
      .Now();
}

// SignInCookie is a sign-in cookie: Path "/", HttpOnly, SameSite Lax, Secure per secureCookie;
// max_age < 0 removes it.
http::Cookie SignInCookie(std::string_view name, std::string_view value, int max_age) {
  http::Cookie cookie;
  cookie.name = name;
  cookie.value = value;
  cookie.path = "/";
  cookie.max_age = max_age;
  cookie.secure = secureCookie();
  cookie.http_only = true;
  cookie.same_site = http::SameSite::kLax;
  return cookie;
}

// StringField is obj[key] when it is a JSON string, else "".
std::string StringField(const nlohmann::json& obj, const char* key) {
  // A body that failed to parse arrives as a discarded value, which is not an object, so it reads
  // as "" like a missing field.
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

void GoogleLogin(http::Context& c) {
  const std::string client_id = config::GoogleClientID();
  const std::string redirect_uri = config::GoogleRedirectURI();
  if (client_id.empty() || redirect_uri.empty()) return InternalError(c, "OAuth not configured");
  auto state = base::RandomHex(32);
  if (!state) {
    logging::Default().Error("secure random generation failed during OAuth state generation",
                             {{"error", state.error()}});
    return InternalError(c, "Failed to generate secure state");
  }
  // The callback compares this cookie with the state Google sends back, so the server stores
  // nothing. Lax matters: the return from Google is a cross-site top-level GET, on which a Strict
  // cookie would be withheld.
  c.SetCookie(SignInCookie(kGoogleStateCookie, *state, 600));
  std::string url = config::GoogleAuthURL();
  // The configured URL may already carry a query: one ending in "/auth" continues with "?", one
  // ending in "/auth?x=1" with "&".
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += "client_id=" + http::QueryEscape(client_id);
  url += "&redirect_uri=" + http::QueryEscape(redirect_uri);
  url += "&response_type=code";
  url += "&scope=" + http::QueryEscape("openid email profile");
  url += "&state=" + http::QueryEscape(*state);
  url += "&access_type=offline&prompt=consent";
  c.Redirect(307, url);
}

// GoogleProfile is what the callback reads from userinfo.
struct GoogleProfile {
  std::string id, email, name, picture;
  bool verified_email = false;
};

// FindOrCreate returns the panel account of `p` (nullopt: db_error, logged).
std::optional<db::UserAccount> FindOrCreate(db::Database* db, const GoogleProfile& p) {
  if (db == nullptr) {
    logging::Default().Error("database error during OAuth callback",
                             {{"error", "database not initialised"}});
    return std::nullopt;
  }
  db::UserStore users(*db);
  // The result has two layers: the outer one fails on a database error, the inner one is empty
  // when no account has this id. Confusing them would try to create an account after a failed
  // read.
  auto found = users.FindByGoogleID(p.id);
  if (!found) {
    logging::Default().Error("database error during OAuth callback",
                             {{"error", found.error().message}});
    return std::nullopt;
  }
  // The match is on the Google id, so a changed e-mail still reaches the same account. The refresh
  // result is dropped: a failed write does not stop the sign-in, and the returned copy gets the
  // new values anyway.
  if (*found) {
    (void)users.RefreshGoogleProfile(p.id, p.email, p.picture);
    db::UserAccount account = std::move(**found);
    account.user.Email = p.email;
    account.user.AvatarURL = p.picture;
    return account;
  }
  const std::string admin_email = config::AdminEmail();
  // With a count of 0 the role is "admin" whatever the address; with a count of 3 it is "admin"
  // only for the verified admin address. The lambda captures locals by reference, so it must not
  // outlive this call.
  auto role_for = [&](int64_t count) -> std::string {
    if (count == 0) return "admin";
    if (!admin_email.empty() && p.email == admin_email && p.verified_email) return "admin";
    return "user";
  };
  db::UserStore::GoogleAccount row{GoogleUsername(p.email, p.name), p.id, p.email, p.picture};
  auto made = users.CreateGoogleUser(row, role_for);
  if (!made) {
    logging::Default().Error(made.error().counting ? "failed to query user count during OAuth"
                                                   : "user creation error during OAuth",
                             {{"error", made.error().error.message}});
    return std::nullopt;
  }
  // Filled from the inserted values rather than read back. Fields not set here keep their
  // defaults, including TOTPEnabled, which googleSecondFactor looks at next.
  db::UserAccount account;
  account.user.ID = made->first;
  account.user.Username = row.username;
  account.user.Email = p.email;
  account.user.AvatarURL = p.picture;
  account.user.Role = made->second;
  account.user.GoogleID = p.id;
  account.user.IsOAuth = true;
  return account;
}

void GoogleCallback(http::Context& c, const Deps& deps, GooglePendingSignIns& pending,
                    const base::HttpClient& client) {
  const std::string base = getBaseURL(c);
  auto to = [&](std::string_view tail) { c.Redirect(307, base + std::string(tail)); };
  const std::string error = c.DefaultQuery("error", "");
  // An error reported in the query ends the flow before the state is examined. It is escaped
  // because it is request text placed inside a URL.
  if (!error.empty()) return to("/login?error=" + http::QueryEscape(error));
  const std::string code = c.DefaultQuery("code", "");
  const std::string state = c.DefaultQuery("state", "");
  auto cookie = c.Cookie(kGoogleStateCookie);
  if (!cookie || *cookie != state) return to("/login?error=invalid_state");

  // OAuth requires the redirect_uri here to equal the one sent in the authorization request;
  // GoogleLogin reads the same setting.
  auto token =
      client.PostForm(config::GoogleTokenURL(), {{"code", code},
                                                 {"client_id", config::GoogleClientID()},
                                                 {"client_secret", config::GoogleClientSecret()},
                                                 {"redirect_uri", config::GoogleRedirectURI()},
                                                 {"grant_type", "authorization_code"}});
  if (!token || token->status != 200) return to("/login?error=token_exchange_failed");
  // The false argument turns parse exceptions off, so a malformed body ends as no_access_token
  // instead of throwing out of the handler.
  const auto token_json = nlohmann::json::parse(token->body, nullptr, false);
  const std::string access_token = StringField(token_json, "access_token");
  if (access_token.empty()) return to("/login?error=no_access_token");

  auto info = client.Get(config::GoogleUserinfoURL(), {"Authorization: Bearer " + access_token});
  if (!info || info->status != 200) return to("/login?error=userinfo_failed");
  const auto info_json = nlohmann::json::parse(info->body, nullptr, false);
  GoogleProfile profile{StringField(info_json, "id"), StringField(info_json, "email"),
                        StringField(info_json, "name"), StringField(info_json, "picture")};
  if (info_json.is_object()) {
    auto v = info_json.find("verified_email");
    // Only a JSON true counts; the text "true" or the number 1 leaves the flag false, which costs
    // the account nothing but the admin role by address.
    profile.verified_email = v != info_json.end() && v->is_boolean() && v->get<bool>();
  }
  if (profile.id.empty()) return to("/login?error=no_google_id");

  auto account = FindOrCreate(deps.db, profile);
  if (!account) return to("/login?error=db_error");

  // Decided before the history row and the token, so an enrolled user leaves this handler with
  // neither.
  const GoogleSecondFactor second = googleSecondFactor(deps, *account);
  if (second == GoogleSecondFactor::kRefuse) return to("/login?error=2fa_required");
  if (second == GoogleSecondFactor::kAskCode) {
    auto id = pending.Put(account->user.ID, c.ClientIP(), NowOf(deps));
    if (!id) {
      logging::Default().Error("secure random generation failed during OAuth 2FA hand-over",
                               {{"error", id.error()}});
      return to("/login?error=internal_error");
    }
    // The cookie lives as long as the store entry. count() gives 300 because the constant is in
    // seconds; a constant in minutes would give 5 here.
    c.SetCookie(SignInCookie(kGoogleTwoFactorCookie, *id,
                             static_cast<int>(kGoogleTwoFactorLifetime.count())));
    return to("/login?2fa=required");
  }

  // Written before the token is made, so a sign-in that ends in jwt_failed can still leave a row.
  recordLoginHistory(deps.db, account->user.ID, c);
  auto session = createStandardJWT(KeyOr(deps.session_key), deps.db, account->user.ID, c);
  if (!session) return to("/login?error=jwt_failed");
  setSessionCookie(c, *session);
  to("/");
}

void ClearTwoFactorCookie(http::Context& c) {
  c.SetCookie(SignInCookie(kGoogleTwoFactorCookie, "", -1));
}

void GoogleTwoFactor(http::Context& c, const Deps& deps, GooglePendingSignIns& pending) {
  auto body = c.ShouldBindJSON(kCodeFields);
  if (!body) {
    // The binder may already have answered, and a second response must not follow it.
    if (!c.Written()) RespondError(c, ErrorKind::kValidation, "A 6-digit code is required");
    return;
  }
  const std::string code = (*body)["code"].get<std::string>();
  auto cookie = c.Cookie(kGoogleTwoFactorCookie);
  if (!cookie) return Unauthorized(c, "Two-factor sign-in expired");
  // Cleared ahead of every later outcome because Take spends the entry either way: after a wrong
  // code the user has to start again with Google.
  ClearTwoFactorCookie(c);
  auto user_id = pending.Take(*cookie, c.ClientIP(), NowOf(deps));
  if (!user_id) return Unauthorized(c, "Two-factor sign-in expired");
  switch (checkTOTPCode(deps, *user_id, code)) {
    case TOTPCheck::kValid:
      break;
    case TOTPCheck::kInvalid:
      return Unauthorized(c, "Invalid verification code");
    case TOTPCheck::kUnavailable:
      return InternalError(c, "Failed to verify TOTP secret");
  }
  // The pending entry holds only the user id, so the account is read afresh. A missing database, a
  // failed read and a user deleted meanwhile all end below, before any history row or session.
  std::optional<db::UserAccount> account;
  if (deps.db != nullptr) {
    auto found = db::UserStore(*deps.db).FindByID(*user_id);
    if (found && *found) account = std::move(**found);
  }
  if (!account) return InternalError(c, "Failed to create session");
  recordLoginHistory(deps.db, *user_id, c);
  auto token = createStandardJWT(KeyOr(deps.session_key), deps.db, *user_id, c);
  if (!token) return InternalError(c, "Failed to create session");
  setSessionCookie(c, *token);
  // Changes only the copy being serialised, so the answer has the same form as the password
  // login's.
  account->user.TOTPEnabled = false;
  c.JSON(200,
         nlohmann::ordered_json{{"message", "Login successful"}, {"user", account->user.ToJSON()}});
}

}  // namespace

http::HandlerFunc MakeGoogleLogin(const Deps&) {
  return [](http::Context& c) { GoogleLogin(c); };
}

http::HandlerFunc MakeGoogleCallback(const Deps& deps,
                                     std::shared_ptr<GooglePendingSignIns> pending) {
  // Each request to Google is bounded whole (5 s unless QV_GOOGLE_TIMEOUT shortens it).
  base::HttpClientOptions options;
  options.timeout = config::ReadTimingOverrides().google_timeout.value_or(options.timeout);
  // Keeps connecting within the whole budget: if the total is cut to 2 s, a longer connect timeout
  // drops to 2 s too.
  options.connect_timeout = std::min(options.connect_timeout, options.timeout);
  // Built once with the handler and shared by its requests, so a changed timeout takes effect only
  // when the handler is made again.
  auto client = std::make_shared<const base::HttpClient>(options);
  return [deps, pending, client](http::Context& c) { GoogleCallback(c, deps, *pending, *client); };
}

http::HandlerFunc MakeGoogleTwoFactor(const Deps& deps,
                                      std::shared_ptr<GooglePendingSignIns> pending) {
  return [deps, pending](http::Context& c) { GoogleTwoFactor(c, deps, *pending); };
}

std::string getBaseURL(const http::Context& c) {
  const std::string proto = c.GetHeader("X-Forwarded-Proto");
  const std::string scheme = proto == "https" ? "https" : "http";
  const std::string fwd_host = c.GetHeader("X-Forwarded-Host");
  const std::string host = !fwd_host.empty() && isAllowedHost(fwd_host) ? fwd_host : c.Host();
  return scheme + "://" + host;
}

bool isAllowedHost(std::string_view host) {
  const std::string allowed = config::AllowedHosts();
  if (allowed.empty()) return true;
  // Entries are trimmed but `host` is not: "a.example, b.example" accepts "b.example" and rejects
  // "B.example" and "b.example:8080".
  for (const auto& entry : base::Split(allowed, ",")) {
    if (base::TrimSpace(entry) == host) return true;
  }
  return false;
}

std::string GoogleUsername(std::string_view email, std::string_view name) {
  const size_t at = email.find('@');
  const std::string_view from = at != std::string_view::npos ? email.substr(0, at) : name;
  std::string out;
  for (unsigned char ch : from) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_')
      out.push_back(static_cast<char>(ch));
  }
  return out;
}

}  // namespace qv::api
