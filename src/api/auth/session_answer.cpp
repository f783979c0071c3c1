// The session answer with the two-factor flag.
#include "api/auth/session_answer.h"

#include "api/auth/session_token.h"
#include "api/errors.h"
#include "api/middleware/auth_middleware.h"
#include "db/database.h"
#include "db/users.h"
#include "models/user.h"

namespace qv::api {

namespace {

void GetSession(http::Context& c, const Deps& deps) {
  db::Database* db = deps.db;
  auto session = resolveSessionToken(KeyOr(deps.session_key), c);
  if (!session) return Unauthorized(c, "Unauthorized");
  auto user_id = sessionUserID(session->claims);
  if (!user_id) return Unauthorized(c, "Invalid token claims");

  // Behind the session gate the account was read a moment ago, for this same user.
  if (const db::UserAccount* seen = callerAccount(c); seen && seen->user.ID == *user_id) {
    return c.JSON(200, seen->user.ToJSON());
  }
  if (db == nullptr) return Unauthorized(c, "User not found");
  auto account = db::UserStore(*db).FindByID(*user_id);
  if (!account || !account->has_value()) return Unauthorized(c, "User not found");
  const models::User& user = (*account)->user;
  c.JSON(200, user.ToJSON());
}

}  // namespace

http::HandlerFunc MakeGetSession(const Deps& deps) {
  return [deps](http::Context& c) { GetSession(c, deps); };
}

}  // namespace qv::api
