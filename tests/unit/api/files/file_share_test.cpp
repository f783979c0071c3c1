// Tests of the file share's name rule.
#include "api/files/file_share.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "../../test_support.h"
#include "http/multipart.h"

namespace qv::api {
namespace {

// Covers the two steps of an upload: sanitizeFilename reduces a client's name to a base name or
// refuses it, and saveUploadedFile puts a part's content into the folder. The save tests build
// their parts by hand, held in memory or spilled to a temporary file, and judge by what is on disk
// afterwards. Slurp reads a file back and DirEntries shows whether anything extra was left behind.
TEST(SanitizeFilenameTest, BaseNamesAndRefusedSuffixes) {
  struct Case {
    std::string name;
    std::string want;   // the safe name, when accepted
    std::string error;  // the message, when refused
  };
  // Both slash kinds separate folders, trailing ones are dropped and NUL bytes vanish. Suffixes
  // are matched in any position and without regard to case, so notes.sh.txt fails on .sh, and the
  // message shows the suffix in lower case. The explicit lengths keep the NUL, where a plain
  // literal would end.
  const Case cases[] = {
      {"report.PDF", "report.PDF", ""},
      {"archive.tar.gz", "archive.tar.gz", ""},
      {"../../etc/passwd", "passwd", ""},
      {"..\\..\\win\\boot.ini", "boot.ini", ""},
      {"dir/sub/", "sub", ""},
      {std::string("no\0tes.txt", 10), "notes.txt", ""},
      {"say \"hi\".txt", "say \"hi\".txt", ""},
      {".bashrc", ".bashrc", ""},
      {"Script.SH", "", "File type not allowed: .sh"},
      {"notes.sh.txt", "", "File type not allowed: .sh"},
      {"a.TXT.Exe", "", "File type not allowed: .exe"},
      {".py", "", "File type not allowed: .py"},
      {"x/.jar", "", "File type not allowed: .jar"},
      {"", "", "Invalid filename"},
      {".", "", "Invalid filename"},
      {"..", "", "Invalid filename"},
      {"a/..", "", "Invalid filename"},
      {"/", "", "Invalid filename"},
      {"\\\\", "", "Invalid filename"},
      {std::string("\0", 1), "", "Invalid filename"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = sanitizeFilename(c.name);
    if (c.error.empty()) {
      // Has to be an ASSERT: reading the value of a failed result below would be undefined.
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// A file that cannot be opened reads as "", so compare with non-empty content.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

http::FileHeader InMemoryPart(std::string content) {
  http::FileHeader part;
  // The size is taken before the content is moved away on the next line.
  part.size = static_cast<int64_t>(content.size());
  part.data = std::make_shared<const std::string>(std::move(content));
  return part;
}

// DirEntries counts the folder's entries (a left-over partial file would show here).
size_t DirEntries(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(SaveUploadedFileTest, ReplacesTheFileAndALinkOfItsName) {
  qv::testing::TempDir tmp("share");
  const std::string dir = tmp.File("uploads");
  ASSERT_TRUE(saveUploadedFile(dir, dir + "/a.txt", InMemoryPart("first")).has_value());
  ASSERT_TRUE(saveUploadedFile(dir, dir + "/a.txt", InMemoryPart("second")).has_value());
  EXPECT_EQ(Slurp(dir + "/a.txt"), "second");
  // The mask drops the set-id and sticky bits, leaving the nine rwx bits to compare with 0750.
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0750));
  const std::string outside = tmp.Write("outside.txt", "keep me");
  // The save must replace the link itself. Writing through it would change outside.txt, a file
  // beyond the upload folder.
  std::filesystem::create_symlink(outside, dir + "/link.txt");
  ASSERT_TRUE(saveUploadedFile(dir, dir + "/link.txt", InMemoryPart("new")).has_value());
  EXPECT_FALSE(std::filesystem::is_symlink(dir + "/link.txt"));
  EXPECT_EQ(Slurp(dir + "/link.txt"), "new");
  EXPECT_EQ(Slurp(outside), "keep me");
  // Just a.txt and link.txt: three saves left no temporary file.
  EXPECT_EQ(DirEntries(dir), 2u);
}

TEST(SaveUploadedFileTest, AFailedCopyKeepsTheEarlierFile) {
  qv::testing::TempDir tmp("share");
  const std::string dir = tmp.File("uploads");
  ASSERT_TRUE(saveUploadedFile(dir, dir + "/a.txt", InMemoryPart("earlier")).has_value());
  // A spilled part whose temporary file ends before the part does.
  http::FileHeader broken;
  // The part claims 1000 bytes but its file holds the 5 of "short", so the copy runs dry midway.
  broken.size = 1000;
  broken.temp = std::make_shared<const http::TempFile>(tmp.Write("spill", "short"));
  auto saved = saveUploadedFile(dir, dir + "/a.txt", broken);
  ASSERT_FALSE(saved.has_value());
  // The failure must not touch the earlier content, and the count of 1 shows that the partial copy
  // is gone too.
  EXPECT_EQ(Slurp(dir + "/a.txt"), "earlier");
  EXPECT_EQ(DirEntries(dir), 1u);
}

}  // namespace
}  // namespace qv::api
