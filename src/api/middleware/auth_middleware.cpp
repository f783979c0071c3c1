// The session and administrator gates.
#include "api/middleware/auth_middleware.h"

#include <any>
#include <memory>
#include <string>

#include "api/auth/session_token.h"
#include "api/errors.h"
#include "api/middleware/client_fingerprint.h"
#include "db/database.h"
#include "db/session_store.h"
#include "db/users.h"
#include "logging/logger.h"

namespace qv::api {
namespace {

// Decides whether a request may go on and records who is making it. Authenticate stores the
// identity in the request context only after its last check has passed, so a refused request gets
// none from it. AdminOnly reads the role stored there and therefore has to come after
// AuthMiddleware in the chain. callerAccount hands the stored account row to handlers.
void RefuseUnauthorized(http::Context& c) {
  AbortWithError(c, ErrorKind::kUnauthorized, "Unauthorized");
}

// First8 is the log form of a fingerprint: its first eight characters (all when shorter).
std::string First8(std::string_view s) { return std::string(s.substr(0, 8)); }

// ReadAccount reads the caller's account; null when the user is gone, its role is NULL or the
// database fails.
std::shared_ptr<const db::UserAccount> ReadAccount(db::Database* db, int64_t user_id) {
  if (db == nullptr) return nullptr;
  auto account = db::UserStore(*db).FindByID(user_id);
  // The result has two layers: the outer one is empty when the read failed, the inner one when
  // there is no such user. Both must be tested before the role flag can be read.
  if (!account || !account->has_value() || (*account)->role_null) return nullptr;
  return std::make_shared<const db::UserAccount>(std::move(**account));
}

void Authenticate(http::Context& c, db::Database* db, db::SessionStore* sessions,
                  const SessionKey& key) {
  auto session = resolveSessionToken(key, c);
  if (!session) {
    // A missing signing key is a server problem and gets a 500. The other token errors share one
    // 401, which doesn't tell the client what was wrong.
    if (session.error().kind == SessionError::Kind::kNoSigningKey) {
      return AbortWithError(c, ErrorKind::kInternal, "Session signing key is not configured");
    }
    return RefuseUnauthorized(c);
  }
  // This refers into `session`, which must stay alive for as long as the claims are used.
  const nlohmann::json& claims = session->claims;

  auto user_id = sessionUserID(claims);
  if (!user_id) return AbortWithError(c, ErrorKind::kUnauthorized, "Invalid token claims");

  if (auto jti = claims.find("jti"); jti != claims.end() && jti->is_string()) {
    if (sessions != nullptr && sessions->IsTokenRevoked(jti->get_ref<const std::string&>())) {
      return AbortWithError(c, ErrorKind::kSessionExpired, "Session revoked");
    }
  }

  // The role comes from the database and not from the token, so a changed role or a deleted
  // account takes effect on the next request, even for tokens issued earlier.
  auto account = ReadAccount(db, *user_id);
  if (!account) return RefuseUnauthorized(c);

  if (auto cfp = claims.find("cfp"); cfp != claims.end() && cfp->is_string()) {
    const auto& expected = cfp->get_ref<const std::string&>();
    const std::string got = clientFingerprint(c);
    if (expected != got) {
      // Only the first eight characters of each fingerprint are logged: enough to compare entries
      // without writing out the full values.
      logging::Default().Warn("session fingerprint mismatch", {{"user_id", *user_id},
                                                               {"expected", First8(expected)},
                                                               {"got", First8(got)},
                                                               {"ip", c.ClientIP()}});
      return AbortWithError(c, ErrorKind::kSessionHijacked, "Session bound to a different client");
    }
  }

  c.Set(std::string(kUserIDKey), *user_id);
  c.Set(std::string(kUserRoleKey), account->user.Role);
  // The account is moved last because the line before still reads the role from it. callerAccount
  // asks for exactly this shared_ptr type, so the two must change together.
  c.Set(std::string(kUserAccountKey), std::move(account));
}

}  // namespace

http::HandlerFunc AuthMiddleware(const Deps& deps) {
  // The members are captured by value, so `deps` itself needn't outlive the gate, but the database
  // and the session store must.
  return [db = deps.db, sessions = deps.sessions, key = deps.session_key](http::Context& c) {
    Authenticate(c, db, sessions, KeyOr(key));
  };
}

const db::UserAccount* callerAccount(const http::Context& c) {
  const std::any* v = c.Get(kUserAccountKey);
  if (v == nullptr) return nullptr;
  // The pointer form of any_cast gives null on a type mismatch and doesn't throw. The context
  // keeps ownership, so the returned pointer must not be kept beyond the request.
  const auto* account = std::any_cast<std::shared_ptr<const db::UserAccount>>(v);
  return account ? account->get() : nullptr;
}

http::HandlerFunc AdminOnly() {
  return [](http::Context& c) {
    // The comparison is exact and case-sensitive: "Admin" is refused.
    if (c.GetString(kUserRoleKey) != "admin") {
      AbortWithError(c, ErrorKind::kForbidden, "Admin access required");
    }
  };
}

}  // namespace qv::api
