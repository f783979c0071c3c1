// System backups of the live database: a consistent copy into the backup directory with its
// checksum side file, and the retention that keeps the ten newest copies and any copy younger
// than seven days after every new backup. The API's backup routes and the backup scheduler both
// run PerformSystemBackup on the one BackupService the App owns.
//
//   services::BackupService backups({.db = &database, .backup_dir = services::GetBackupDir(
//                                                         services::GetActiveDbPath())});
//   auto made = backups.PerformSystemBackup();
//   if (!made) log.Error("backup failed", {{"error", made.error()}});
//
// Design note. The copy runs on the caller's thread: "VACUUM INTO" a private temporary name
// beside the target, then a rename that refuses an existing target, so the directory never
// holds a half-written copy under a backup name (a crash leaves only the temporary file, which
// listing and retention ignore). Every successful backup asks for one retention run; one
// retention thread owned by the service carries them out in order, so a backup never waits for
// retention. The thread stops on Stop(), on the stop token given at construction, or in the
// destructor, whichever comes first; a run in progress finishes first. The chunked-upload lock
// lives here too, so that every upload request of both API prefixes shares one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/clock.h"

namespace qv::db {
class Database;
}  // namespace qv::db

namespace qv::services {

// BackupResult is what a successful backup made.
struct BackupResult {
  std::string filename;   // base name, "quorvelane_YYYY-MM-DD_HH-MM-SS.sqlite"
  int64_t size = 0;       // bytes
  std::string timestamp;  // RFC 3339 local time after the copy
  std::string checksum;   // lower-case hex SHA-256
};

// BackupFilenameAt is the backup file name for the local time of `t`.
std::string BackupFilenameAt(std::chrono::system_clock::time_point t);

// kBackupsKept is how many of the newest backups retention always keeps; kBackupMaxAgeDays is
// how many calendar days old any further one must be before it goes.
inline constexpr int kBackupsKept = 10;
inline constexpr int kBackupMaxAgeDays = 7;

struct BackupServiceOptions {
  db::Database* db = nullptr;  // the shared connection; null: every backup fails as closed
  std::string backup_dir;      // where copies and side files go
  const base::Clock* clock = &base::SystemClock::Instance();
  std::stop_token stop = {};  // the retention thread also stops with this token
};

class BackupService {
 public:
  explicit BackupService(BackupServiceOptions options);
  ~BackupService();
  BackupService(const BackupService&) = delete;
  BackupService& operator=(const BackupService&) = delete;

  // BackupDir is the directory the service writes to.
  const std::string& BackupDir() const { return options_.backup_dir; }

  // PerformSystemBackup copies the live database into a new backup file named for the local
  // time, writes its side file and asks for one retention run. The error is the text for the
  // caller: "Failed to create backup directory", "Invalid backup filename", a confinement
  // error, "Backup failed: " + the database's text (also when a backup of the same second
  // already exists: "Backup failed: target exists"), "Backup created but file metadata is
  // unavailable", "Backup created but checksum failed: ..." or "Backup created but checksum
  // write failed: ..."; after the last three the copy stays in the directory. Thread-safe:
  // concurrent backups are not serialised.
  [[nodiscard]] std::expected<BackupResult, std::string> PerformSystemBackup();

  // PruneOldBackups is one retention run on the calling thread: of the entries whose names
  // match the backup pattern, newest first by modification time, the 11th and later ones that
  // were modified more than seven calendar days before now are deleted with their side files.
  // Logs every deletion and failure; never throws.
  void PruneOldBackups();

  // RetentionRuns counts the retention runs the thread has finished (for tests).
  uint64_t RetentionRuns() const;

  // Stop ends the retention thread after its current run; pending runs are dropped. Idempotent.
  void Stop();

  // UploadMutex serialises the count-and-assemble phase of every chunked upload.
  std::mutex& UploadMutex() { return upload_mu_; }

 private:
  void RetentionLoop(std::stop_token stop);

  BackupServiceOptions options_;
  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  uint64_t pending_ = 0;  // guarded by mu_
  uint64_t done_ = 0;     // guarded by mu_
  std::mutex upload_mu_;
  std::jthread retention_;
  std::optional<std::stop_callback<std::function<void()>>> outer_stop_;
};

}  // namespace qv::services
