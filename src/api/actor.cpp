// The acting user of a request.
#include "api/actor.h"

#include "api/middleware/auth_middleware.h"
#include "db/database.h"
#include "db/users.h"

namespace qv::api {

// Names the acting user: the id comes straight from the request context, and the e-mail address
// takes one users lookup with that id, where every failure ends in "admin" rather than an error.
int64_t resolveActorID(const http::Context& c) { return c.GetInt64(kUserIDKey).value_or(0); }

std::string resolveActorEmail(const http::Context& c, db::Database* db) {
  const int64_t id = resolveActorID(c);
  if (id == 0 || db == nullptr) return "admin";
  auto account = db::UserStore(*db).FindByID(id);
  if (!account || !*account || (*account)->user.Email.empty()) return "admin";
  return (*account)->user.Email;
}

}  // namespace qv::api
