// The self-updater routes.
#include "api/updater/routes.h"

#include "api/updater/update_check.h"
#include "api/updater/updater.h"

namespace qv::api {

// Lists the update check under two route groups and the run request under the administrators'
// group only. The check's handler is built once and copied into both rows, so both share the HTTP
// client it holds.
std::vector<RouteRow> UpdaterRoutes(const Deps& deps) {
  const RouteDoc check_doc = {"System", "Compare the installed version with the release channel's"};
  const http::HandlerFunc check = MakeCheckUpdate(deps);
  // clang-format off
  return {
      {RouteGroup::kAuth, "GET", "/system/update/check", check, check_doc},
      {RouteGroup::kAdmin, "GET", "/system/update/check", check, check_doc},
      {RouteGroup::kAdmin, "POST", "/system/update/run", MakeRunUpdate(deps),
       {"System", "Start the deployment script for the release channel", "", "MessageResponse"}},
  };
  // clang-format on
}

}  // namespace qv::api
