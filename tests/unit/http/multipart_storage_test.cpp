// Tests for the storage of spilled multipart file parts: the private spill file and its
// lifetime, offsets of appended parts, readers over memory and over the file, and the I/O
// failures a real disk brings (no directory, a file removed or cut short).
#include "http/multipart_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace qv::http {
namespace {

namespace fs = std::filesystem;

class HttpMultipartStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "qv-multipart-storage-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  size_t Count() const {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }

  // ReadThrough reads everything a reader gives, `piece` bytes at a time.
  static std::expected<std::string, MultipartError> ReadThrough(PartReader& reader, size_t piece) {
    std::string out;
    std::string buf(piece, '\0');
    while (true) {
      auto n = reader.Read(buf);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return out;
      out.append(buf.data(), *n);
    }
  }

  fs::path dir_;
};

TEST_F(HttpMultipartStorageTest, PartsShareOnePrivateFileThatGoesWithItsLastOwner) {
  std::shared_ptr<const TempFile> file;
  {
    SpillFile spill(dir_);
    EXPECT_EQ(spill.File(), nullptr);
    EXPECT_EQ(Count(), 0u);
    ASSERT_TRUE(spill.Append("first").has_value());
    const int64_t second_at = spill.Size();
    ASSERT_TRUE(spill.Append("second part").has_value());
    EXPECT_EQ(second_at, 5);
    EXPECT_EQ(spill.Size(), 16);
    file = spill.File();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->path().parent_path(), dir_);
    EXPECT_TRUE(file->path().filename().string().starts_with("multipart-"));
    struct stat st {};
    ASSERT_EQ(::stat(file->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(spill.Close().has_value());
    EXPECT_EQ(spill.File(), nullptr);
  }
  // The spill file is gone; its parts still read.
  ASSERT_EQ(Count(), 1u);
  auto second = OpenTempPart(file, 5, 11);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(ReadThrough(*second, 4).value(), "second part");
  EXPECT_EQ(second->Remaining(), 0);
  *second = PartReader(std::make_shared<const std::string>());
  auto first = OpenTempPart(file, 0, 5);
  ASSERT_TRUE(first.has_value());
  file.reset();
  EXPECT_EQ(Count(), 1u);  // the last reader holds the file
  EXPECT_EQ(ReadThrough(*first, 100).value(), "first");
  *first = PartReader(std::make_shared<const std::string>());
  EXPECT_EQ(Count(), 0u);
}

TEST_F(HttpMultipartStorageTest, DiscardRemovesTheFile) {
  SpillFile spill(dir_);
  ASSERT_TRUE(spill.Append("x").has_value());
  EXPECT_EQ(Count(), 1u);
  spill.Discard();
  EXPECT_EQ(Count(), 0u);
  EXPECT_TRUE(spill.Close().has_value());  // nothing left to close
}

TEST_F(HttpMultipartStorageTest, InMemoryReader) {
  PartReader reader(std::make_shared<const std::string>("hello"));
  EXPECT_EQ(reader.Remaining(), 5);
  EXPECT_EQ(ReadThrough(reader, 2).value(), "hello");
  char buf[4];
  EXPECT_EQ(reader.Read(buf).value(), 0u);
}

TEST_F(HttpMultipartStorageTest, IoFailures) {
  SpillFile nowhere(dir_ / "absent" / "deeper");
  auto created = nowhere.Append("x");
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().kind, MultipartErrorKind::kIo);
  EXPECT_TRUE(created.error().message.starts_with("multipart: creating temporary file: "));

  // A part that claims more bytes than the file holds fails instead of reading short.
  SpillFile spill(dir_);
  ASSERT_TRUE(spill.Append("short").has_value());
  auto file = spill.File();
  auto cut = OpenTempPart(file, 0, 10);
  ASSERT_TRUE(cut.has_value());
  auto read = ReadThrough(*cut, 64);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, MultipartErrorKind::kIo);

  // A file removed behind the parser's back cannot be opened.
  fs::remove(file->path());
  auto gone = OpenTempPart(file, 0, 5);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind, MultipartErrorKind::kIo);
}

}  // namespace
}  // namespace qv::http
