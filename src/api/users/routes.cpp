// The user administration routes.
#include "api/users/routes.h"

#include "api/users/user_admin.h"

namespace qv::api {

// Binds the three user administration handlers to their paths, all in the administrators' group.
// The ":id" segment is what the role and deletion handlers read back as the parameter "id", so the
// names must stay equal.
std::vector<RouteRow> UsersRoutes(const Deps& deps) {
  constexpr auto kAdmin = RouteGroup::kAdmin;
  // clang-format off
  return {
      {kAdmin, "GET", "/users", MakeGetUsers(deps),
       {"Users", "List the panel's users", "", "GenericArray"}},
      {kAdmin, "PUT", "/users/:id/role", MakeUpdateUserRole(deps),
       {"Users", "Switch a user between the roles admin and user", "GenericObject",
        "MessageResponse"}},
      {kAdmin, "DELETE", "/users/:id", MakeDeleteUser(deps),
       {"Users", "Delete a user", "", "MessageResponse"}},
  };
  // clang-format on
}

}  // namespace qv::api
