// The media metadata routes.
#include "api/media/routes.h"

#include "api/media/metadata_handlers.h"

namespace qv::api {

// Builds the three handlers from `deps` while the route table is being put together, not on each
// request, and binds each to its method and path. The scan is a POST; status and results are GETs.
std::vector<RouteRow> MediaRoutes(const Deps& deps) {
  constexpr auto kAdmin = RouteGroup::kAdmin;
  // clang-format off
  return {
      {kAdmin, "POST", "/ai/metadata/scan", MakeHandleMetadataScan(deps),
       {"AI", "Start a metadata enrichment scan of a media directory"}},
      {kAdmin, "GET", "/ai/metadata/status", MakeHandleMetadataStatus(deps),
       {"AI", "Progress and last error of the current or last metadata scan"}},
      {kAdmin, "GET", "/ai/metadata/results", MakeHandleMetadataResults(deps),
       {"AI", "Every stored media metadata row, newest first", "", "GenericArray"}},
  };
  // clang-format on
}

}  // namespace qv::api
