// The file share routes.
#include "api/files/routes.h"

#include "api/files/file_share.h"
#include "api/quotas/upload_guard.h"

namespace qv::api {

// Builds the file share's rows for two route groups, making every handler from the same deps. The
// download path is listed in both groups through one handler factory, so a change to
// MakeHandleDownloadFile reaches both.
std::vector<RouteRow> FileShareRoutes(const Deps& deps) {
  constexpr auto kAuth = RouteGroup::kAuth;
  // clang-format off
  return {
      {kAuth, "GET", "/fileshare", MakeGetFilesList(deps),
       {"Files", "List the shared files", "", "GenericArray"}},
      {kAuth, "GET", "/fileshare/download/:filename", MakeHandleDownloadFile(deps),
       {"Files", "Download a shared file", "", "", "application/octet-stream"}},
  };
  // clang-format on
}

// The upload row sets its middleware and body limit by field name, and C++ requires those names to
// follow RouteRow's declaration order. The positional download row leaves both at their defaults.
std::vector<RouteRow> FileShareAdminRoutes(const Deps& deps) {
  constexpr auto kAdmin = RouteGroup::kAdmin;
  return {
      {.group = kAdmin,
       .method = "POST",
       .path = "/fileshare/upload",
       .handler = MakeUploadFile(deps),
       .doc = {"Files", "Upload a file into the share (multipart field \"file\")"},
       .middleware = {QuotaUploadGuard(deps)},
       .body_limit = http::kNoBodyLimit},
      {kAdmin,
       "GET",
       "/fileshare/download/:filename",
       MakeHandleDownloadFile(deps),
       {"Files", "Download a shared file", "", "", "application/octet-stream"}},
  };
}

}  // namespace qv::api
