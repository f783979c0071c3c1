// Backup paths, name pattern, confinement and checksum side files.
#include "services/backup_files.h"

#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>

#include "../test_support.h"

namespace qv::services {
namespace {

using std::string_literals::operator""s;

// Only the part after the last slash or backslash counts, so "../../etc/passwd" becomes "passwd"
// inside the directory and does not fail. What is left is refused if it is empty or a dot name,
// which is why "x/.." and "dir/" are invalid. A name that merely starts with two dots, or holds a
// NUL byte, is stopped by a separate check with its own message.
TEST(SafeBackupPathTest, ConfinesNamesToTheDirectory) {
  struct Case {
    // A std::string and not a char pointer, so that the row with an embedded NUL keeps the bytes
    // after it.
    std::string name;
    std::string want;  // the path under /srv/b, or "" when refused
    std::string error;
  };
  const std::vector<Case> cases = {
      {"quorvelane_2025-03-07_14-05-09.sqlite", "/srv/b/quorvelane_2025-03-07_14-05-09.sqlite", ""},
      {"../../etc/passwd", "/srv/b/passwd", ""},
      {"a\\b.sqlite", "/srv/b/b.sqlite", ""},
      {"/etc/shadow", "/srv/b/shadow", ""},
      {"name with space.sqlite", "/srv/b/name with space.sqlite", ""},
      {"", "", "filename required"},
      {".", "", "invalid filename"},
      {"..", "", "invalid filename"},
      {"x/..", "", "invalid filename"},
      {"dir/", "", "invalid filename"},
      {"..x.sqlite", "", "invalid backup path"},
      {"a\0b.sqlite"s, "", "invalid backup path"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The base ends in a slash, yet the expected paths have only one, so the result must be
    // normalised.
    auto got = SafeBackupPath("/srv/b/", tc.name);
    if (tc.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, tc.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error(), tc.error);
    }
  }
}

// The result is based on the working directory at the time of the call.
TEST(SafeBackupPathTest, ARelativeBaseIsMadeAbsolute) {
  auto got = SafeBackupPath("backups", "a.sqlite");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::filesystem::current_path() / "backups" / "a.sqlite").string());
}

// This pattern is narrower than SafeBackupPath, which accepts a name with a space. The side files
// and temporary files of a backup must not match, or they would count as backups themselves. The
// trailing newline row guards against an end anchor that also matches before a final newline.
TEST(BackupFilenameTest, OnlyTheBackupPatternMatches) {
  struct Case {
    std::string name;
    bool want;
  };
  const std::vector<Case> cases = {
      {"quorvelane_2025-03-07_14-05-09.sqlite", true},
      {"a.b-c_D.sqlite", true},
      {".sqlite", false},
      {"x.SQLITE", false},
      {"with space.sqlite", false},
      {"x.sqlite.sha256", false},
      {"x.sqlite.tmp-0a1b", false},
      {"x.sqlite\n", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(IsValidBackupFilename(tc.name), tc.want);
  }
}

// Rows with two existing files fix the order of the candidates, since the earlier one has to win.
// DB_PATH is returned as given, without being made absolute or checked for existence. If nothing
// exists, the result is data/quorvelane.sqlite beside the program.
TEST(ActiveDbPathTest, DBPathWinsThenTheFirstExistingCandidate) {
  qv::testing::LogCapture logs;
  const std::expected<std::string, std::string> exe = "/opt/app/bin/quorvelane";
  struct Case {
    std::string label;
    std::optional<std::string> env;
    std::set<std::string> existing;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"DB_PATH as it is", "rel/x.db", {"/opt/app/bin/data/quorvelane.sqlite"}, "rel/x.db"},
      {"empty DB_PATH is not given", "", {}, "/opt/app/bin/data/quorvelane.sqlite"},
      {"none exists", std::nullopt, {}, "/opt/app/bin/data/quorvelane.sqlite"},
      {"backend beside",
       std::nullopt,
       {"/opt/app/backend/data/quorvelane.sqlite", "/opt/app/bin/quorvelane.sqlite"},
       "/opt/app/backend/data/quorvelane.sqlite"},
      {"opt install",
       std::nullopt,
       {"/opt/Quorvelane/backend/data/quorvelane.sqlite",
        "/opt/app/dashboard/db/quorvelane.sqlite"},
       "/opt/Quorvelane/backend/data/quorvelane.sqlite"},
      {"dashboard above before below",
       std::nullopt,
       {"/opt/app/dashboard/db/quorvelane.sqlite", "/opt/app/bin/dashboard/db/quorvelane.sqlite"},
       "/opt/app/dashboard/db/quorvelane.sqlite"},
      {"beside the program last",
       std::nullopt,
       {"/opt/app/bin/quorvelane.sqlite"},
       "/opt/app/bin/quorvelane.sqlite"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    // Existence is answered from the row's set, so the result does not depend on what is installed
    // on the machine.
    auto exists = [&](const std::string& p) { return tc.existing.contains(p); };
    EXPECT_EQ(GetActiveDbPath(tc.env, exe, exists), tc.want);
  }
  EXPECT_TRUE(
      logs.WithMsg("Failed to determine executable path, fallback to working directory").empty());
  EXPECT_EQ(GetBackupDir("/opt/app/bin/data/quorvelane.sqlite"), "/opt/app/bin/data/backups");
  // A bare file name has no directory part, so the backups go under the working directory.
  EXPECT_EQ(GetBackupDir("x.db"), "./backups");
}

// Without a program path there is nothing to search from, so the default becomes relative. The one
// warning carries the reason in its "error" field.
TEST(ActiveDbPathTest, AnUnknownProgramPathFallsBackToTheWorkingDirectory) {
  qv::testing::LogCapture logs;
  const std::expected<std::string, std::string> exe = std::unexpected("readlink: gone");
  EXPECT_EQ(GetActiveDbPath(std::nullopt, exe, [](const std::string&) { return false; }),
            "./data/quorvelane.sqlite");
  auto warned = logs.WithMsg("Failed to determine executable path, fallback to working directory");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["error"], "readlink: gone");
}

TEST(ChecksumTest, StreamedDigestAndSideFiles) {
  qv::testing::TempDir dir("backup-sum");
  // Larger than one read buffer, so the digest is fed in pieces.
  const std::string big = dir.Write("big.sqlite", std::string(3 * (1 << 20) + 17, 'q'));
  const std::string empty = dir.Write("empty.sqlite", "");
  auto sum = ComputeFileSHA256(empty);
  ASSERT_TRUE(sum.has_value());
  // This is the SHA-256 of zero bytes: an empty file is hashed normally, while a missing one is an
  // error.
  EXPECT_EQ(*sum, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_FALSE(ComputeFileSHA256(dir.File("missing")).has_value());

  auto big_sum = ComputeFileSHA256(big);
  ASSERT_TRUE(big_sum.has_value());
  // A digest has 32 bytes, written as 64 hex digits.
  ASSERT_EQ(big_sum->size(), 64u);

  // A missing, an empty and a white-space side file are all replaced by the computed digest.
  for (std::optional<std::string> side :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>(" \n\t")}) {
    SCOPED_TRACE(side ? "\"" + *side + "\"" : "missing");
    // Clears the side file left by the round before, so that the "missing" state is real; removing
    // a file that does not exist is no error.
    std::filesystem::remove(ChecksumFilePath(big));
    if (side) dir.Write("big.sqlite.sha256", *side);
    // All three states must read as a failure, since this is what makes the next call compute the
    // digest.
    EXPECT_FALSE(ReadStoredChecksum(big).has_value());
    auto ensured = EnsureStoredChecksum(big);
    ASSERT_TRUE(ensured.has_value()) << ensured.error();
    EXPECT_EQ(*ensured, *big_sum);
    // Read back from disk to show that the digest was also stored, with a newline at the end, and
    // not just returned.
    std::ifstream in(ChecksumFilePath(big));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, *big_sum + "\n");
  }
  // A stored value is trusted as it is, trimmed.
  dir.Write("big.sqlite.sha256", "  abc\n");
  EXPECT_EQ(EnsureStoredChecksum(big).value_or(""), "abc");
  // This has to come before the next write, which creates the side file. A side file that cannot
  // be opened and one that holds only white space give different errors.
  EXPECT_EQ(ReadStoredChecksum(dir.File("empty.sqlite")).error().substr(0, 4), "open");
  dir.Write("empty.sqlite.sha256", "\n");
  EXPECT_EQ(ReadStoredChecksum(empty).error(), "checksum file is empty");
}

}  // namespace
}  // namespace qv::services
