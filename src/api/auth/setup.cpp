// The first-administrator set-up handlers.
#include "api/auth/setup.h"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "api/auth/local_auth.h"
#include "api/auth/password.h"
#include "api/auth/session_cookie.h"
#include "api/auth/session_token.h"
#include "api/bind.h"
#include "api/errors.h"
#include "db/database.h"
#include "db/users.h"
#include "logging/logger.h"

namespace qv::api {
namespace {

constexpr std::string_view kAdminExists = "Admin account already exists";

// CountUsers returns the number of rows in users, or the database's error text.
std::expected<int64_t, std::string> CountUsers(db::Database* db) {
  if (db == nullptr) return std::unexpected(std::string(db::kClosedMessage));
  auto count = db::UserStore(*db).Count();
  if (!count) return std::unexpected(count.error().message);
  return *count;
}

void ValidationError(http::Context& c, std::string_view message) {
  RespondError(c, ErrorKind::kValidation, message);
}

}  // namespace

std::expected<bool, std::string> checkSetupNeeded(db::Database* db) {
  auto count = CountUsers(db);
  if (!count) {
    logging::Default().Error("failed to query user count during setup check",
                             {{"error", count.error()}});
    return std::unexpected("database unavailable: " + count.error());
  }
  return *count == 0;
}

namespace {

void CheckSetupNeeded(http::Context& c, db::Database* db) {
  auto needed = checkSetupNeeded(db);
  if (!needed) return InternalError(c, "Failed to verify setup state");
  c.JSON(200, nlohmann::json{{"setupRequired", *needed}});
}

void SetupAdmin(http::Context& c, db::Database* db, const SessionKey& key) {
  const logging::Logger& log = logging::Default();

  // Checked before the body is read, so a panel that is set up never looks at set-up input.
  auto count = CountUsers(db);
  if (!count) {
    log.Error("failed to query user count during admin setup", {{"error", count.error()}});
    return InternalError(c, "Database unavailable");
  }
  if (*count > 0) return ConflictError(c, kAdminExists);

  auto creds = BindOrReply<Credentials>(c, ErrorKind::kValidation);
  if (!creds) return;
  const std::string& username = creds->username;
  const std::string& password = creds->password;

  if (password.size() < kMinPasswordBytes) {
    return ValidationError(c, "Password must be at least 8 characters");
  }
  auto hash = HashPassword(password);
  if (!hash) return InternalError(c, "Failed to hash password");

  if (db == nullptr) {
    log.Error("setup admin creation error", {{"error", db::kClosedMessage}});
    return InternalError(c, "Failed to create admin account");
  }
  // The emptiness check and the insert are one statement: of two set-ups that both passed the
  // count above, only the first to run it adds a row; the other is told an account exists.
  auto inserted = db::UserStore(*db).CreateFirstAdmin(username, *hash);
  if (!inserted) {
    log.Error("setup admin creation error", {{"error", inserted.error().message}});
    return InternalError(c, "Failed to create admin account");
  }
  if (!inserted->has_value()) return ConflictError(c, kAdminExists);
  const int64_t id = **inserted;
  if (id == 0) {
    log.Error("failed to retrieve LastInsertId during admin creation",
              {{"error", "no row id for the new user"}});
    return InternalError(c, "Failed to verify new user creation");
  }

  auto token = createStandardJWT(key, db, id, c);
  if (!token) return InternalError(c, "Failed to create session");
  setSessionCookie(c, *token);
  c.JSON(200, nlohmann::json{{"message", "Admin account created"}, {"username", username}});
}

}  // namespace

http::HandlerFunc MakeCheckSetupNeeded(const Deps& deps) {
  return [db = deps.db](http::Context& c) { CheckSetupNeeded(c, db); };
}

http::HandlerFunc MakeSetupAdmin(const Deps& deps) {
  return
      [db = deps.db, key = deps.session_key](http::Context& c) { SetupAdmin(c, db, KeyOr(key)); };
}

}  // namespace qv::api
