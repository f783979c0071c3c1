// The session and administrator gates.
#include "api/middleware/auth_middleware.h"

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

void RefuseUnauthorized(http::Context& c) {
  AbortWithError(c, ErrorKind::kUnauthorized, "Unauthorized");
}

// First8 is the log form of a fingerprint: its first eight characters (all when shorter).
std::string First8(std::string_view s) { return std::string(s.substr(0, 8)); }

// ReadRole reads the caller's role; nullopt when the user is gone, the role is NULL or the
// database fails.
std::optional<std::string> ReadRole(db::Database* db, int64_t user_id) {
  if (db == nullptr) return std::nullopt;
  auto role = db::UserStore(*db).RoleOf(user_id);
  if (!role) return std::nullopt;
  return std::move(*role);
}

void Authenticate(http::Context& c, db::Database* db, db::SessionStore* sessions,
                  const SessionKey& key) {
  auto session = resolveSessionToken(key, c);
  if (!session) {
    if (session.error().kind == SessionError::Kind::kNoSigningKey) {
      return AbortWithError(c, ErrorKind::kInternal, "Session signing key is not configured");
    }
    return RefuseUnauthorized(c);
  }
  const nlohmann::json& claims = session->claims;

  auto user_id = sessionUserID(claims);
  if (!user_id) return AbortWithError(c, ErrorKind::kUnauthorized, "Invalid token claims");

  if (auto jti = claims.find("jti"); jti != claims.end() && jti->is_string()) {
    if (sessions != nullptr && sessions->IsTokenRevoked(jti->get_ref<const std::string&>())) {
      return AbortWithError(c, ErrorKind::kSessionExpired, "Session revoked");
    }
  }

  auto role = ReadRole(db, *user_id);
  if (!role) return RefuseUnauthorized(c);

  if (auto cfp = claims.find("cfp"); cfp != claims.end() && cfp->is_string()) {
    const auto& expected = cfp->get_ref<const std::string&>();
    const std::string got = clientFingerprint(c);
    if (expected != got) {
      logging::Default().Warn("session fingerprint mismatch", {{"user_id", *user_id},
                                                               {"expected", First8(expected)},
                                                               {"got", First8(got)},
                                                               {"ip", c.ClientIP()}});
      return AbortWithError(c, ErrorKind::kSessionHijacked, "Session bound to a different client");
    }
  }

  c.Set(std::string(kUserIDKey), *user_id);
  c.Set(std::string(kUserRoleKey), std::move(*role));
}

}  // namespace

http::HandlerFunc AuthMiddleware(const Deps& deps) {
  return [db = deps.db, sessions = deps.sessions, key = deps.session_key](http::Context& c) {
    Authenticate(c, db, sessions, KeyOr(key));
  };
}

http::HandlerFunc AdminOnly() {
  return [](http::Context& c) {
    if (c.GetString(kUserRoleKey) != "admin") {
      AbortWithError(c, ErrorKind::kForbidden, "Admin access required");
    }
  };
}

}  // namespace qv::api
