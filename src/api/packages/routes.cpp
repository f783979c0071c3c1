// The marketplace and package job routes.
#include "api/packages/routes.h"

#include "api/packages/marketplace_handlers.h"

namespace qv::api {

// Binds the marketplace handlers to their methods, paths and access groups, with the texts for the
// API document. Reading the list is public, following a job is in the auth group, and starting one
// is for the admin group. The ":id" segment must keep that name, because the handlers read the
// parameter "id".
std::vector<RouteRow> MarketplaceRoutes(const Deps& deps) {
  // clang-format off
  return {
      {RouteGroup::kPublic, "GET", "/marketplace", MakeGetMarketplaceApps(deps),
       {"Marketplace", "The package catalogue with each package's state, update and job progress",
        "", "GenericArray"}},
      {RouteGroup::kAuth, "GET", "/packages/:id/progress", MakePackageProgress(deps),
       {"Marketplace", "Progress of a package's install or removal job", "", "PackageProgress"}},
      {RouteGroup::kAdmin, "POST", "/packages/:id/install", MakeInstallPackage(deps),
       {"Marketplace", "Start installing a package", "", "GenericObject"}},
      {RouteGroup::kAdmin, "POST", "/packages/:id/uninstall", MakeUninstallPackage(deps),
       {"Marketplace", "Start removing a package", "", "GenericObject"}},
  };
  // clang-format on
}

}  // namespace qv::api
