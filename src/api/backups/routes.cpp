// The backup routes.
#include "api/backups/routes.h"

#include "api/backups/backup_download.h"
#include "api/backups/backup_run.h"
#include "api/backups/backup_upload.h"
#include "http/context.h"

namespace qv::api {

// Builds the table rows that tie each backup path to its handler, all in the admin group. The
// factories run here, once per call, and their handlers keep the service pointers taken from deps.
// The upload row lifts the body limit because its handler streams the body to disk piece by piece
// instead of holding it in memory.
std::vector<RouteRow> BackupsRoutes(const Deps& deps) {
  constexpr auto kAdmin = RouteGroup::kAdmin;
  // clang-format off
  return {
      {kAdmin, "POST", "/backup/run", MakeRunBackup(deps),
       {"Backup", "Take a backup of the database now"}},
      {kAdmin, "GET", "/backup/list", MakeGetBackupsList(deps),
       {"Backup", "List the backup files with their checksums", "", "GenericArray"}},
      {kAdmin, "GET", "/backup/download/:filename", MakeDownloadBackup(deps),
       {"Backup", "Download a backup file whole, by byte ranges or in numbered chunks "
                   "(X-Reauth-Password required)", "", "", "application/octet-stream"}},
      {.group = kAdmin, .method = "POST", .path = "/backup/upload/:filename",
       .handler = MakeUploadBackupChunk(deps),
       .doc = {"Backup", "Upload one numbered chunk of a backup file; the last one installs it"},
       .body_limit = http::kNoBodyLimit},
  };
  // clang-format on
}

}  // namespace qv::api
