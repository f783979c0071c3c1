// The backup creation and listing handlers.
#include "api/backups/backup_run.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "api/errors.h"
#include "base/rfc3339.h"
#include "logging/logger.h"
#include "services/backup_files.h"
#include "services/backups.h"

namespace qv::api {
namespace fs = std::filesystem;

namespace {

// Runs a backup inside the request and lists the backup directory. Both handlers go through the
// one backup service and refuse when there is none. The listing reads the directory afresh on each
// call, so files put there by other means show up as well, and it may compute and store a checksum
// for a file on the way.
constexpr std::string_view kNoService = "Backups are not available";

// Seconds and nanoseconds are joined first and then cut to the clock's resolution.
std::chrono::system_clock::time_point ModTime(const struct stat& st) {
  using Clock = std::chrono::system_clock;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

http::HandlerFunc MakeRunBackup(const Deps& deps) {
  services::BackupService* backups = deps.backups;
  return [backups](http::Context& c) {
    if (backups == nullptr) return InternalError(c, kNoService);
    // The call finishes before the answer is written, since the answer is made from its result.
    auto made = backups->PerformSystemBackup();
    if (!made) return InternalError(c, made.error());
    c.JSON(200, nlohmann::json{{"message", "Backup completed successfully"},
                               {"filename", made->filename},
                               {"size", made->size},
                               {"checksum", made->checksum},
                               {"timestamp", made->timestamp}});
  };
}

nlohmann::ordered_json ListBackupFiles(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return nlohmann::ordered_json::array();
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A scan that fails midway still lists the names gathered so far.
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified, so sorting gives a stable answer.
  std::sort(names.begin(), names.end());
  nlohmann::ordered_json out;  // null until an entry qualifies
  for (const std::string& name : names) {
    // Only the last extension counts: "a.sqlite" qualifies, "a.sqlite.tmp" does not.
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.substr(dot) != ".sqlite") continue;
    const std::string path = (fs::path(dir) / name).string();
    struct stat st;
    // An entry that vanished since the scan fails here and is skipped, as is a directory with a
    // matching name.
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    nlohmann::ordered_json item = {{"filename", name},
                                   {"size", static_cast<int64_t>(st.st_size)},
                                   {"timestamp", base::FormatRFC3339Local(ModTime(st))}};
    // A checksum failure is logged but keeps the entry in the list; only its "checksum" key is
    // missing.
    if (auto sum = services::EnsureStoredChecksum(path); sum) {
      if (!sum->empty()) item["checksum"] = *sum;
    } else {
      logging::Default().Error("could not ensure checksum",
                               {{"path", path}, {"error", sum.error()}});
    }
    // The first push_back turns the null value into an array.
    out.push_back(std::move(item));
  }
  return out;
}

http::HandlerFunc MakeGetBackupsList(const Deps& deps) {
  services::BackupService* backups = deps.backups;
  return [backups](http::Context& c) {
    if (backups == nullptr) return InternalError(c, kNoService);
    c.JSON(200, ListBackupFiles(backups->BackupDir()));
  };
}

}  // namespace qv::api
