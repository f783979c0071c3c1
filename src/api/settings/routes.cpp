// The settings routes.
#include "api/settings/routes.h"

#include "api/settings/settings_handlers.h"

namespace qv::api {

// The read rows differ only in their group, since both handlers come from the same factory and
// give the same masked payload. Saving is registered for the admin group alone, so an auth-group
// caller can read settings but not change them.
std::vector<RouteRow> SettingsRoutes(const Deps& deps) {
  constexpr auto kAuth = RouteGroup::kAuth;
  constexpr auto kAdmin = RouteGroup::kAdmin;
  // clang-format off
  return {
      {kAuth, "GET", "/settings", MakeGetSettings(deps),
       {"System", "The panel's settings, provider keys masked", "", "Settings"}},
      {kAdmin, "GET", "/settings", MakeGetSettings(deps),
       {"System", "The panel's settings, provider keys masked", "", "Settings"}},
      {kAdmin, "PUT", "/settings", MakeUpdateSettings(deps),
       {"System", "Save the panel's settings; masked or empty keys keep the stored ones",
        "Settings", ""}},
  };
  // clang-format on
}

}  // namespace qv::api
