// The backup service: the copy of the live database and the retention thread.
#include "services/backups.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <vector>

#include "base/duration.h"
#include "base/exception_text.h"
#include "base/files.h"
#include "base/random.h"
#include "base/rfc3339.h"
#include "db/database.h"
#include "logging/logger.h"
#include "services/backup_files.h"

namespace qv::services {
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

// backupEntry is one retention candidate.
struct BackupEntry {
  std::string name;
  Clock::time_point mod_time;
  std::string path;
};

// Nanoseconds are kept so that files modified within the same second still sort by age.
Clock::time_point ModTime(const struct stat& st) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// SevenDaysBefore is `now` minus seven calendar days in local time (the same wall-clock time a
// week earlier, across a daylight-saving change too).
Clock::time_point SevenDaysBefore(Clock::time_point now) {
  // mktime works in whole seconds, so the fraction is split off here and added back to the result.
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const time_t t = Clock::to_time_t(secs);
  struct tm local {};
  localtime_r(&t, &local);
  // The day may drop to zero or below; mktime normalises it. 3 March gives day -4, which becomes
  // 24 February in a non-leap year.
  local.tm_mday -= kBackupMaxAgeDays;
  // A negative flag makes mktime work out daylight saving for the earlier date. Keeping today's
  // flag would move the result by an hour when the clocks changed during the week.
  local.tm_isdst = -1;
  const time_t back = mktime(&local);
  return Clock::from_time_t(back) + (now - secs);
}

// MoveNoReplace renames `from` onto `to` unless `to` exists (errno EEXIST then). A file system
// without the no-replace rename gets a hard link and an unlink, which refuses the same way.
int MoveNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only these two errors mean that the no-replace flag or the call itself is unsupported. Any
  // other, EEXIST included, is the final answer.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  // The target is complete once the link exists, so the result of the unlink does not count.
  return 0;
}

}  // namespace

std::string BackupFilenameAt(Clock::time_point t) {
  // Fractions are dropped, so 14:05:09.2 and 14:05:09.8 give the same name, ending in
  // 14-05-09.sqlite. The second of two such backups is then refused by MoveNoReplace.
  const time_t secs = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  struct tm local {};
  localtime_r(&secs, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "quorvelane_%Y-%m-%d_%H-%M-%S.sqlite", &local);
  return buf;
}

BackupService::BackupService(BackupServiceOptions options) : options_(std::move(options)) {
  // The thread starts in the body, when the mutex and counters it uses are already constructed. It
  // must also exist before the callback below is registered, because a token that has already
  // stopped runs Stop at once, inside this constructor.
  retention_ = std::jthread([this](std::stop_token stop) { RetentionLoop(std::move(stop)); });
  if (options_.stop.stop_possible()) {
    outer_stop_.emplace(options_.stop, std::function<void()>([this] { Stop(); }));
  }
}

BackupService::~BackupService() {
  // Resetting first unregisters the callback and waits for one running in another thread, so none
  // can call Stop on a destroyed object.
  outer_stop_.reset();
  Stop();
}

void BackupService::Stop() {
  retention_.request_stop();
  // The joinable test lets a later call pass through, and the id test keeps the retention thread
  // from joining itself.
  if (retention_.joinable() && retention_.get_id() != std::this_thread::get_id()) {
    retention_.join();
  }
}

uint64_t BackupService::RetentionRuns() const {
  std::lock_guard lock(mu_);
  return done_;
}

void BackupService::RetentionLoop(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // The predicate is tested before sleeping, so a request made during a run is not lost. Being
      // a counter, two backups finishing in that time lead to two more runs.
      if (!wake_.wait(lock, stop, [this] { return pending_ > 0; })) return;
      --pending_;
    }
    try {
      PruneOldBackups();
    } catch (...) {
      logging::Default().Error("[backup-retention] retention run failed",
                               {{"error", base::DescribeException(std::current_exception())}});
    }
    std::lock_guard lock(mu_);
    // A run that threw is counted too.
    ++done_;
  }
}

std::expected<BackupResult, std::string> BackupService::PerformSystemBackup() {
  const std::string& dir = options_.backup_dir;
  if (base::MkdirAll(dir, 0755)) return std::unexpected("Failed to create backup directory");
  const std::string name = BackupFilenameAt(options_.clock->Now());
  if (!IsValidBackupFilename(name)) return std::unexpected("Invalid backup filename");
  auto target = SafeBackupPath(dir, name);
  if (!target) return std::unexpected(target.error());

  // The copy goes to a private name first; only a complete copy ever carries the backup name.
  auto suffix = base::RandomHex(8);
  if (!suffix) return std::unexpected("Backup failed: " + suffix.error());
  // The random suffix keeps concurrent backups apart, and staying beside the target keeps the
  // rename within one file system.
  const std::string tmp = *target + ".tmp-" + *suffix;
  std::expected<db::ExecResult, db::Error> copied =
      options_.db != nullptr ? options_.db->Exec("VACUUM INTO ?", {tmp})
                             : std::unexpected(db::Error{std::string(db::kClosedMessage)});
  if (!copied) {
    ::unlink(tmp.c_str());
    logging::Default().Info("Backup VACUUM INTO failed", {{"error", copied.error().message}});
    return std::unexpected("Backup failed: " + copied.error().message);
  }
  if (int err = MoveNoReplace(tmp, *target); err != 0) {
    ::unlink(tmp.c_str());
    const std::string text = err == EEXIST ? "target exists" : std::strerror(err);
    logging::Default().Info("Backup VACUUM INTO failed", {{"error", text}});
    return std::unexpected("Backup failed: " + text);
  }

  struct stat st;
  if (::stat(target->c_str(), &st) != 0) {
    return std::unexpected("Backup created but file metadata is unavailable");
  }
  // The checksum is taken from the file under its final name. An error from here on returns before
  // the retention request below.
  auto sum = ComputeFileSHA256(*target);
  if (!sum) return std::unexpected("Backup created but checksum failed: " + sum.error());
  if (auto ok = WriteStoredChecksum(*target, *sum); !ok) {
    return std::unexpected("Backup created but checksum write failed: " + ok.error());
  }
  {
    std::lock_guard lock(mu_);
    // Changing the count under the lock keeps the wake-up from falling between the thread's test
    // and its sleep.
    ++pending_;
  }
  wake_.notify_one();
  return BackupResult{.filename = fs::path(*target).filename().string(),
                      .size = static_cast<int64_t>(st.st_size),
                      .timestamp = base::FormatRFC3339Local(options_.clock->Now()),
                      .checksum = *sum};
}

void BackupService::PruneOldBackups() {
  const auto& log = logging::Default();
  const std::string& dir = options_.backup_dir;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    log.Info("[backup-retention] Failed to read backup directory", {{"error", ec.message()}});
    return;
  }
  std::vector<BackupEntry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!IsValidBackupFilename(name)) continue;
    struct stat st;
    // lstat judges a symbolic link by its own time, not its target's. An entry that vanished since
    // the listing is skipped.
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    entries.push_back({name, ModTime(st), it->path().string()});
  }
  std::sort(entries.begin(), entries.end(),
            [](const BackupEntry& a, const BackupEntry& b) { return a.mod_time > b.mod_time; });
  // With ten or fewer backups nothing is deleted, however old they are.
  if (entries.size() <= static_cast<size_t>(kBackupsKept)) return;

  const Clock::time_point now = options_.clock->Now();
  const Clock::time_point cutoff = SevenDaysBefore(now);
  int pruned = 0;
  // With 13 backups, indexes 0 to 9 are kept untested. If index 10 is six days old and the last
  // two are nine, those two go, leaving 11.
  for (size_t i = kBackupsKept; i < entries.size(); ++i) {
    const BackupEntry& e = entries[i];
    // A backup modified exactly at the cutoff is deleted.
    if (e.mod_time > cutoff) continue;
    if (::unlink(e.path.c_str()) != 0) {
      log.Error("failed to remove backup", {{"name", e.name}, {"error", std::strerror(errno)}});
      // The side file is left in place, so a copy that could not be removed keeps its checksum.
      continue;
    }
    ::unlink(ChecksumFilePath(e.path).c_str());
    const auto age = std::chrono::floor<std::chrono::hours>(now - e.mod_time);
    log.Info("pruned old backup", {{"name", e.name}, {"age", base::FormatDuration(age)}});
    ++pruned;
  }
  if (pruned > 0) {
    // The retained figure includes young backups beyond the tenth and those whose removal failed.
    log.Info("backup retention completed",
             {{"pruned", pruned}, {"retained", static_cast<int>(entries.size()) - pruned}});
  }
}

}  // namespace qv::services
