// Where backups live and how their files are named, confined and checked: the active database
// file and the backup directory beside it, the backup name pattern, the confinement of a
// caller's file name to a directory, the streamed SHA-256 of a file and its ".sha256" side file.
//
//   auto dir = qv::services::GetBackupDir(qv::services::GetActiveDbPath());
//   auto path = qv::services::SafeBackupPath(dir, c.Param("filename"));
//   if (!path) return BadRequest(c, path.error());
//   auto sum = qv::services::EnsureStoredChecksum(*path);   // writes a missing side file
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv::services {

// PathExists tells whether any kind of entry exists at a path.
using PathExists = std::function<bool(const std::string&)>;

// GetActiveDbPath returns the database file the backup directory is placed beside: a non-empty
// `db_path_env` (DB_PATH) as it is; otherwise the first existing one of exeDir/data,
// exeDir/../backend/data, /opt/Quorvelane/backend/data, exeDir/../dashboard/db,
// exeDir/dashboard/db and exeDir itself (each joined with "quorvelane.sqlite"), and
// exeDir/data/quorvelane.sqlite when none exists. exeDir is the directory of `executable`;
// when that holds an error, exeDir is "." and the warning "Failed to determine executable path,
// fallback to working directory" is logged with "error".
std::string GetActiveDbPath(const std::optional<std::string>& db_path_env,
                            const std::expected<std::string, std::string>& executable,
                            const PathExists& exists);

// GetActiveDbPath reads DB_PATH, the running executable and the file system.
std::string GetActiveDbPath();

// GetBackupDir is the directory of `active_db_path` joined with "backups".
std::string GetBackupDir(const std::string& active_db_path);

// IsValidBackupFilename tells whether `name` matches ^[a-zA-Z0-9_.-]+\.sqlite$.
bool IsValidBackupFilename(std::string_view name);

// SafeBackupPath confines `filename` to `base_dir`: only its last path element (after the last
// "/" or "\") is kept, and the absolute path of that element inside the absolute base is
// returned. Errors, as texts for the client: "filename required" (empty), "invalid filename"
// ("." , ".." or nothing after the last separator), "invalid base backup path" (the base has no
// absolute form), "invalid backup path" (a NUL byte, or an element the relative path of which
// begins with "..", such as "..x.sqlite").
[[nodiscard]] std::expected<std::string, std::string> SafeBackupPath(std::string_view base_dir,
                                                                     std::string_view filename);

// SHA256Stream is a SHA-256 digest fed piece by piece. Not thread-safe.
class SHA256Stream {
 public:
  SHA256Stream();
  ~SHA256Stream();
  SHA256Stream(const SHA256Stream&) = delete;
  SHA256Stream& operator=(const SHA256Stream&) = delete;

  // Update adds `bytes`; false when the digest failed (then Final fails too).
  bool Update(std::string_view bytes);
  // Final returns the lower-case hex digest of everything added; once only.
  [[nodiscard]] std::expected<std::string, std::string> Final();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ComputeFileSHA256 streams the file at `path` through SHA-256 and returns the lower-case hex
// digest; the error names the failed step and the system's reason.
[[nodiscard]] std::expected<std::string, std::string> ComputeFileSHA256(const std::string& path);

// ChecksumFilePath is `path` + ".sha256".
std::string ChecksumFilePath(const std::string& path);

// ReadStoredChecksum reads the side file of `path`, trimmed of white space; a read error as it
// is, and "checksum file is empty" when nothing is left after trimming.
[[nodiscard]] std::expected<std::string, std::string> ReadStoredChecksum(const std::string& path);

// WriteStoredChecksum writes `checksum` + "\n" as the side file of `path` (mode 0644, earlier
// content replaced).
[[nodiscard]] std::expected<void, std::string> WriteStoredChecksum(const std::string& path,
                                                                   std::string_view checksum);

// EnsureStoredChecksum returns the stored checksum of `path`, or, when there is none that reads,
// computes it and writes the side file; a failed computation or write is returned as it is.
[[nodiscard]] std::expected<std::string, std::string> EnsureStoredChecksum(const std::string& path);

}  // namespace qv::services
