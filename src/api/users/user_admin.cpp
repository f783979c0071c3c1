// The user administration handlers.
#include "api/users/user_admin.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/audit_event.h"
#include "api/bind.h"
#include "api/errors.h"
#include "base/text.h"
#include "db/audit.h"
#include "db/database.h"
#include "db/users.h"
#include "http/json_bind.h"
#include "logging/logger.h"

namespace qv::api {
namespace {

// RoleRequest is the role-change body.
struct RoleRequest {
  // Lists accounts, changes roles and deletes users, keeping at least one administrator. Each
  // handler checks its input first, then the database, then calls a UserStore method. The role
  // change and the deletion rely on guarded writes that report how many rows changed; on zero,
  // TargetIsAdmin reads the role again to tell a refusal from a harmless no-op. Audit entries are
  // written only after those checks, so refused and failed requests leave none.
  static constexpr http::FieldSpec kFields[] = {{"role", http::JSONType::kString, true}};
  static RoleRequest FromJSON(const nlohmann::ordered_json& body) {
    // Indexing a const JSON object needs the key to exist, and get needs a text, so the body has
    // to meet kFields before this runs.
    return {body["role"].get<std::string>()};
  }
  std::string role;
};

db::Error Closed() { return db::Error{std::string(db::kClosedMessage)}; }

// TargetIsAdmin tells whether the account's role reads "admin" now; a failed read counts as
// not.
bool TargetIsAdmin(const db::UserStore& users, int64_t id) {
  auto role = users.RoleOf(id);
  return role && role->has_value() && **role == "admin";
}

void GetUsers(http::Context& c, db::Database* db) {
  // Both arms must have the same type, so a missing database is wrapped as the error ListUsers
  // could have returned and shares the failure path below.
  auto users = db != nullptr
                   ? db::UserStore(*db).ListUsers()
                   : std::expected<std::vector<models::User>, db::Error>(std::unexpected(Closed()));
  if (!users) {
    logging::Default().Error("querying users", {{"error", users.error().message}});
    return InternalError(c, "Failed to query users");
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const models::User& u : *users) out.push_back(u.ToJSON());
  c.JSON(200, out);
}

void UpdateUserRole(http::Context& c, db::Database* db) {
  const std::string id_text = c.Param("id");
  auto id = base::ParseInt(id_text);
  if (!id) return BadRequest(c, "Invalid user ID");
  auto req = BindOrReply<RoleRequest>(c);
  if (!req) return;
  if (req->role != "admin" && req->role != "user") {
    return BadRequest(c, "Invalid role specified. Must be 'admin' or 'user'.");
  }
  if (db == nullptr) {
    logging::Default().Error("updating user role", {{"error", Closed().message}});
    return InternalError(c, "Failed to update role");
  }
  db::UserStore users(*db);
  auto changed = users.SetRoleKeepingAnAdmin(*id, req->role);
  if (!changed) {
    logging::Default().Error("updating user role", {{"error", changed.error().message}});
    return InternalError(c, "Failed to update role");
  }
  // Zero changed rows has more than one cause. If the target still reads as an administrator after
  // a demotion, the guard refused it; an unknown id has no administrator role and goes on to
  // success. Promotions skip the test because they cannot remove an administrator.
  if (*changed == 0 && req->role != "admin" && TargetIsAdmin(users, *id)) {
    return BadRequest(c, "Cannot demote the last remaining admin.");
  }
  db::RecordAudit(db,
                  AuditEventFrom(db, c, "user_role_change", "user", id_text, "role=" + req->role));
  c.JSON(200, nlohmann::json{{"message", "Role updated successfully"}});
}

void DeleteUser(http::Context& c, db::Database* db) {
  const std::string id_text = c.Param("id");
  auto id = base::ParseInt(id_text);
  if (!id) return BadRequest(c, "Invalid user ID");
  if (db == nullptr) {
    logging::Default().Error("deleting user", {{"error", Closed().message}});
    return InternalError(c, "Failed to delete user");
  }
  db::UserStore users(*db);
  // A failed read counts as no role and the deletion goes on; the guarded delete still keeps
  // the last administrator.
  auto target = users.FindByID(*id);
  // Only a read that worked and found nothing is a 404; a failed read has a false `target` and
  // passes.
  if (target && !target->has_value()) return NotFoundError(c, "User not found");
  // The order of the tests matters: the record is touched only after the read is known to have
  // worked, and a NULL role is not an administrator.
  const bool is_admin = target && !(*target)->role_null && (*target)->user.Role == "admin";
  if (is_admin) {
    auto admins = users.CountAdmins();
    // A failed count reads as 0 and refuses the deletion. With a count of 2 the request goes on,
    // but two such requests at once could both get this far, which is why the delete below carries
    // its own guard.
    if (admins.value_or(0) <= 1) return BadRequest(c, "Cannot delete the last remaining admin.");
  }

  auto deleted = users.DeleteKeepingAnAdmin(*id);
  if (!deleted) {
    logging::Default().Error("deleting user", {{"error", deleted.error().message}});
    return InternalError(c, "Failed to delete user");
  }
  // Catches what the count above could not: the target became the last administrator in between,
  // or its first read failed. Zero rows for an account that is already gone still answers success.
  if (*deleted == 0 && TargetIsAdmin(users, *id)) {
    return BadRequest(c, "Cannot delete the last remaining admin.");
  }
  db::RecordAudit(db, AuditEventFrom(db, c, "user_delete", "user", id_text));
  c.JSON(200, nlohmann::json{{"message", "User deleted successfully"}});
}

}  // namespace

http::HandlerFunc MakeGetUsers(const Deps& deps) {
  // The handler keeps only the database pointer, not a reference to `deps`, so the database itself
  // must outlive it.
  return [db = deps.db](http::Context& c) { GetUsers(c, db); };
}

http::HandlerFunc MakeUpdateUserRole(const Deps& deps) {
  return [db = deps.db](http::Context& c) { UpdateUserRole(c, db); };
}

http::HandlerFunc MakeDeleteUser(const Deps& deps) {
  return [db = deps.db](http::Context& c) { DeleteUser(c, db); };
}

}  // namespace qv::api
