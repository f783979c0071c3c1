// The backup service: copies of a real database, the same-second refusal and retention on a
// fixture directory with set modification times and a fake clock.
#include "services/backups.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "../db/db_test_util.h"
#include "../test_support.h"
#include "../wait_for.h"
#include "services/backup_files.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using Clock = std::chrono::system_clock;

// SetModTime gives `path` the modification time `t`.
void SetModTime(const std::string& path, Clock::time_point t) {
  // Splits the time into whole seconds and the rest in nanoseconds, as timespec wants it: 1.5 s
  // becomes 1 and 500,000,000. The time must not lie before 1970, or the rest would be negative.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns.count() / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns.count() % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Returns a set so that comparisons do not depend on the order in which the directory lists its
// entries. It throws if the directory is missing.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class BackupRetentionTest : public ::testing::Test {
 protected:
  // Backup makes backup number `n` (a file and its side file) modified `age` before now.
  std::string Backup(int n, hours age, std::string name = "") {
    // Adding 100 keeps the numbers three digits long. Tests give higher numbers to older files, so
    // name order runs against age order and cannot stand in for it.
    if (name.empty()) name = "quorvelane_" + std::to_string(100 + n) + ".sqlite";
    const std::string path = dir_.Write("backups/" + name, "copy");
    dir_.Write("backups/" + name + ".sha256", "x\n");
    // The age counts back from the fake clock, the same one the service is given, so it is exact
    // whenever the test runs.
    SetModTime(path, clock_.Now() - age);
    return name;
  }
  void Prune() {
    // Pruning works on the directory alone, so no database is needed.
    BackupService svc({.db = nullptr, .backup_dir = dir_.File("backups"), .clock = &clock_});
    svc.PruneOldBackups();
  }

  qv::testing::LogCapture logs_;
  qv::testing::TempDir dir_{"retention"};
  base::FakeClock clock_{Clock::time_point(std::chrono::seconds(1'760'000'000))};
};

// Eleven files are one more than the ten always kept, but the oldest is only ten hours old. Being
// past the tenth place is not enough to be removed, and a pass that removes nothing logs no
// summary.
TEST_F(BackupRetentionTest, ElevenYoungBackupsAllStay) {
  for (int i = 0; i < 11; ++i) Backup(i, hours(i));
  const auto before = Names(dir_.File("backups"));
  Prune();
  EXPECT_EQ(Names(dir_.File("backups")), before);
  EXPECT_TRUE(logs_.WithMsg("backup retention completed").empty());
}

// A backup goes only if it is both outside the ten newest and older than a week. Here that holds
// for the files of 192 and 193 hours.
TEST_F(BackupRetentionTest, OlderThanAWeekPastTheTenNewestGoWithTheirSideFiles) {
  for (int i = 0; i < 10; ++i) Backup(i, hours(i));
  const std::string old1 = Backup(10, hours(8 * 24));
  const std::string old2 = Backup(11, hours(8 * 24 + 1));
  // Neither matches the backup pattern: never counted, never pruned.
  const std::string spaced = Backup(12, hours(30 * 24), "with space.sqlite");
  const std::string upper = Backup(13, hours(30 * 24), "OLD.SQLITE");
  Prune();
  const auto left = Names(dir_.File("backups"));
  for (const std::string& gone : {old1, old2}) {
    SCOPED_TRACE(gone);
    EXPECT_FALSE(left.contains(gone));
    EXPECT_FALSE(left.contains(gone + ".sha256"));
  }
  EXPECT_TRUE(left.contains(spaced));
  EXPECT_TRUE(left.contains(upper));
  // Ten kept backups with their side files make 20, and the two files outside the pattern with
  // theirs make 4.
  EXPECT_EQ(left.size(), 2u * 10 + 4);
  auto pruned = logs_.WithMsg("pruned old backup");
  ASSERT_EQ(pruned.size(), 2u);
  std::set<std::string> ages = {pruned[0]["age"], pruned[1]["age"]};
  EXPECT_EQ(ages, (std::set<std::string>{"192h0m0s", "193h0m0s"}));
  auto done = logs_.WithMsg("backup retention completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["pruned"], 2);
  // The two unmatched files are still there but are not part of this count.
  EXPECT_EQ(done[0]["retained"], 10);
}

// Both files lie past the ten newest, so age alone decides: 167 hours is under the week of 168 and
// stays, 169 hours is over it and goes.
TEST_F(BackupRetentionTest, AnEleventhBackupYoungerThanAWeekStays) {
  for (int i = 0; i < 10; ++i) Backup(i, hours(i));
  const std::string young = Backup(10, hours(6 * 24 + 23));
  const std::string old = Backup(11, hours(7 * 24 + 1));
  Prune();
  const auto left = Names(dir_.File("backups"));
  EXPECT_TRUE(left.contains(young));
  EXPECT_FALSE(left.contains(old));
}

// Nothing was written, so the backups directory does not exist. The pass ends with one log line
// and no exception.
TEST_F(BackupRetentionTest, AMissingDirectoryIsLoggedAndLeftAlone) {
  Prune();
  EXPECT_EQ(logs_.WithMsg("[backup-retention] Failed to read backup directory").size(), 1u);
}

// ---- Copies of a real database -------------------------------------------------------------

class PerformBackupTest : public ::testing::Test {
 protected:
  PerformBackupTest() {
    // A non-fatal check, because the fatal ones cannot be used in a constructor. The row lets a
    // test tell a real copy from an empty database.
    EXPECT_TRUE(db_.db().Exec("INSERT INTO users (username, role) VALUES ('root', 'admin')"));
  }
  qv::testing::LogCapture logs_;
  db::testing::MigratedDB db_;
  base::FakeClock clock_;
};

TEST_F(PerformBackupTest, CopiesIntoADirectoryWithAnApostropheAndRunsRetentionOnce) {
  // The apostrophe would end an SQL string literal early if the path were put into the statement
  // unescaped. Neither level of the directory exists yet, so the service has to create both.
  const std::string dir = db_.dir().File("it's here/backups");
  BackupService svc({.db = &db_.db(), .backup_dir = dir, .clock = &clock_});
  auto made = svc.PerformSystemBackup();
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(made->filename, BackupFilenameAt(clock_.Now()));
  const std::string path = dir + "/" + made->filename;
  EXPECT_EQ(made->size, static_cast<int64_t>(fs::file_size(path)));
  EXPECT_EQ(made->checksum, ComputeFileSHA256(path).value_or(""));
  EXPECT_EQ(ReadStoredChecksum(path).value_or(""), made->checksum);
  // The exact listing also shows that no temporary file was left behind.
  EXPECT_EQ(Names(dir), (std::set<std::string>{made->filename, made->filename + ".sha256"}));

  // The copy is a database holding the rows.
  auto copy = db::Database::Open(path);
  ASSERT_TRUE(copy.has_value());
  auto rows = (*copy)->Query("SELECT username FROM users");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Text(0), "root");

  // Retention runs on its own thread after the backup has returned, so its count is polled.
  EXPECT_TRUE(qv::testing::WaitFor([&] { return svc.RetentionRuns() == 1; }));
}

TEST_F(PerformBackupTest, ASecondBackupInTheSameSecondIsRefusedAndLeavesNoTemporaryFile) {
  const std::string dir = db_.dir().File("backups");
  BackupService svc({.db = &db_.db(), .backup_dir = dir, .clock = &clock_});
  auto first = svc.PerformSystemBackup();
  ASSERT_TRUE(first.has_value()) << first.error();
  // The clock has not moved and the name comes from the time, so both backups want the same file.
  // The second must fail and leave the first as it is.
  auto second = svc.PerformSystemBackup();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "Backup failed: target exists");
  EXPECT_EQ(Names(dir), (std::set<std::string>{first->filename, first->filename + ".sha256"}));
  // One second later the name is new and the same service works again, so the refusal leaves no
  // lasting state.
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(svc.PerformSystemBackup().has_value());
}

TEST_F(PerformBackupTest, FailuresNameTheirStep) {
  // A plain file where the directory should be.
  const std::string blocked = db_.dir().Write("blocked", "x") + "/backups";
  BackupService no_dir({.db = &db_.db(), .backup_dir = blocked, .clock = &clock_});
  EXPECT_EQ(no_dir.PerformSystemBackup().error(), "Failed to create backup directory");

  const std::string dir = db_.dir().File("backups");
  BackupService closed({.db = nullptr, .backup_dir = dir, .clock = &clock_});
  EXPECT_EQ(closed.PerformSystemBackup().error(), "Backup failed: database is closed");
  // The directory was made before the copy failed, and it holds neither a partial copy nor a side
  // file.
  EXPECT_TRUE(Names(dir).empty());
  EXPECT_EQ(logs_.WithMsg("Backup VACUUM INTO failed").size(), 1u);
  // A failed backup must not start retention, which could otherwise remove old copies when no new
  // one was made.
  EXPECT_EQ(closed.RetentionRuns(), 0u);
}

TEST(BackupServiceStopTest, StopsWithTheOuterToken) {
  std::stop_source outer;
  qv::testing::TempDir dir("backup-stop");
  BackupService svc({.backup_dir = dir.path(), .stop = outer.get_token()});
  outer.request_stop();  // joins the retention thread; must not hang
  // Called after the token has already asked for the stop, so it must cope with a thread that is
  // ending or has ended. A hang would show as a test that never finishes.
  svc.Stop();
  SUCCEED();
}

}  // namespace
}  // namespace qv::services
