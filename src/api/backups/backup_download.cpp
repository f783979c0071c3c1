// The backup download handler.
#include "api/backups/backup_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "api/audit_event.h"
#include "api/auth/password.h"
#include "api/errors.h"
#include "api/middleware/auth_middleware.h"
#include "base/text.h"
#include "db/audit.h"
#include "db/users.h"
#include "http/response.h"
#include "logging/logger.h"
#include "services/backup_files.h"
#include "services/backups.h"

namespace qv::api {
namespace {

// Sends a stored backup to a caller who has just repeated their password. A request passes the
// password check, is audited, has its name turned into a path, and is then opened once; size, time
// and bytes come from that one descriptor. Without a chunk parameter the HTTP layer serves the
// whole file; with one, the span is computed here and the 206 is built by hand. A failing check
// writes its answer and returns, so the order of the checks decides which error is seen.
constexpr std::string_view kOctetStream = "application/octet-stream";

// Reauthenticated tells whether the caller gave their own password again; otherwise the
// refusal has been written.
bool ReauthenticatedOrReply(http::Context& c, db::Database* db) {
  const std::string password = c.GetHeader("X-Reauth-Password");
  if (password.empty()) {
    Forbidden(c,
              "Re-authentication required for backup download. Provide X-Reauth-Password "
              "header.");
    return false;
  }
  const std::optional<int64_t> uid = c.GetInt64(kUserIDKey);
  if (!uid) {
    Unauthorized(c, "Invalid session");
    return false;
  }
  std::optional<std::string> hash;
  // A null database or a failed read leaves the hash unset, so both end in the refusal below
  // instead of letting the request through.
  if (db != nullptr) {
    if (auto read = db::UserStore(*db).PasswordHashOf(*uid); read) hash = *read;
  }
  if (!hash || hash->empty()) {
    Forbidden(c, "Re-authentication failed");
    return false;
  }
  if (!CheckPassword(password, *hash)) {
    Forbidden(c, "Re-authentication failed: invalid password");
    return false;
  }
  return true;
}

// Adds the nanosecond part to the seconds, then cuts the sum to the clock's own resolution.
std::chrono::system_clock::time_point ModTime(const struct stat& st) {
  using Clock = std::chrono::system_clock;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

void DownloadBackup(http::Context& c, db::Database* db, services::BackupService* backups) {
  if (!ReauthenticatedOrReply(c, db)) return;
  const std::string filename = c.Param("filename");
  // Recorded before the name is checked, so a request for a refused or absent file leaves an entry
  // too.
  db::RecordAudit(db, AuditEventFrom(db, c, "backup_download", "backup", filename));
  if (filename.empty()) return BadRequest(c, "Filename required");
  if (backups == nullptr) return InternalError(c, "Backups are not available");
  auto path = services::SafeBackupPath(backups->BackupDir(), filename);
  if (!path) return BadRequest(c, path.error());

  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist either;
    // other errors, such as denied permission, answer 500.
    if (errno == ENOENT || errno == ENOTDIR) return NotFoundError(c, "Backup file not found");
    return InternalError(c, "Failed to open backup file");
  }
  auto file = std::make_shared<http::BodyFile>(fd);
  struct stat st;
  // Asks the descriptor and not the path, so the size fits the file being sent even if the name is
  // replaced meanwhile.
  if (::fstat(fd, &st) != 0) return InternalError(c, "Failed to read backup metadata");
  // A directory of a backup's name is no backup.
  if (!S_ISREG(st.st_mode)) return NotFoundError(c, "Backup file not found");
  const int64_t size = st.st_size;
  const std::string base = std::filesystem::path(*path).filename().string();

  // A checksum that cannot be had costs only the header; the download goes on.
  if (auto sum = services::EnsureStoredChecksum(*path); sum) {
    c.Header("X-Checksum-SHA256", *sum);
  }
  c.Header("Accept-Ranges", "bytes");
  c.Header("X-Backup-Size", std::to_string(size));
  c.Header("Content-Type", kOctetStream);
  c.Header("Content-Disposition", "attachment; filename=" + base::Quote(base));

  const std::optional<std::string> chunk = c.Query("chunk");
  if (!chunk || chunk->empty()) {
    auto served = c.ServeContent(file, size, ModTime(st), base, kOctetStream);
    if (!served) {
      logging::Default().Error("backup download failed",
                               {{"path", *path}, {"error", served.error().message}});
      return InternalError(c, "Failed to read backup metadata");
    }
    return;
  }
  const std::optional<int64_t> index = base::ParseInt(*chunk);
  if (!index || *index < 0) return BadRequest(c, "Invalid chunk index");
  const std::optional<int64_t> chunk_size =
      base::ParseInt(c.DefaultQuery("chunk_size", std::to_string(kDefaultChunkSize)));
  if (!chunk_size || *chunk_size < 1) return BadRequest(c, "Invalid chunk_size");
  const std::optional<ChunkSpan> span = ChunkSpanOf(*index, *chunk_size, size);
  if (!span) return RespondError(c, ErrorKind::kUnsatisfiableRange, "Chunk out of range");

  char progress[32];
  // The size is above zero here, because an empty file has no chunk 0 and was refused above. For
  // 25 MiB in 10 MiB chunks, chunk 0 gives 40.00 and chunk 2 gives 100.00.
  std::snprintf(progress, sizeof progress, "%.2f",
                static_cast<double>(span->last + 1) / static_cast<double>(size) * 100.0);
  c.Header("Content-Range", "bytes " + std::to_string(span->first) + "-" +
                                std::to_string(span->last) + "/" + std::to_string(size));
  c.Header("Content-Length", std::to_string(span->last - span->first + 1));
  c.Header("X-Chunk-Index", std::to_string(*index));
  c.Header("X-Chunk-Size", std::to_string(*chunk_size));
  c.Header("X-Progress", progress);
  c.FileData(206, kOctetStream,
             http::FileRange{.file = file,
                             .offset = static_cast<uint64_t>(span->first),
                             .length = static_cast<uint64_t>(span->last - span->first + 1)});
}

}  // namespace

// With 25 bytes in chunks of 10, index 2 starts at 20, has min(10, 5) = 5 bytes and ends at 24;
// index 3 would start at 30 and gives nullopt.
std::optional<ChunkSpan> ChunkSpanOf(int64_t index, int64_t chunk_size, int64_t size) {
  int64_t first = 0;
  if (__builtin_mul_overflow(index, chunk_size, &first) || first >= size) return std::nullopt;
  // The smaller value keeps first + length within size, so that sum cannot overflow even for a
  // huge chunk_size.
  const int64_t length = std::min(chunk_size, size - first);
  return ChunkSpan{.first = first, .last = first + length - 1};
}

// The handler copies the two pointers, not deps, so the database and the service must outlive it.
http::HandlerFunc MakeDownloadBackup(const Deps& deps) {
  db::Database* db = deps.db;
  services::BackupService* backups = deps.backups;
  return [db, backups](http::Context& c) { DownloadBackup(c, db, backups); };
}

}  // namespace qv::api
