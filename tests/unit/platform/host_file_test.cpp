// Reading host files whole and line by line, including files without a final newline, long
// files and missing ones.
#include "platform/host_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "../test_support.h"

namespace qv::platform {
namespace {

class PlatformHostFileTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    return dir_.Write(name, content);
  }
  qv::testing::TempDir dir_{"hostfile"};
};

TEST_F(PlatformHostFileTest, ReadsWholeFileAndCutsOversizedAtLineEnd) {
  EXPECT_EQ(ReadHostFile(Write("a", "one\ntwo")), "one\ntwo");
  EXPECT_EQ(ReadHostFile(Write("empty", "")), "");
  // A limit inside the third line keeps the first two lines only.
  EXPECT_EQ(ReadHostFile(Write("b", "aaa\nbbb\ncccc\n"), 10), "aaa\nbbb\n");
  EXPECT_EQ(ReadHostFile(Write("c", "no newline at all"), 5), "");
  EXPECT_EQ(ReadHostFile(dir_.File("missing")), std::nullopt);
  EXPECT_EQ(ReadHostFile(dir_.path()), std::nullopt) << "a directory cannot be read as a file";
}

TEST_F(PlatformHostFileTest, LinesAcrossBlockBoundaries) {
  // Lines longer than the reader's block and a last line without a newline.
  std::string long_line(200'000, 'x');
  std::string path = Write("lines", "first\n" + long_line + "\n\nlast");
  std::vector<std::string> got;
  ASSERT_TRUE(ForEachHostFileLine(path, [&](std::string_view l) { got.emplace_back(l); }));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "first");
  EXPECT_EQ(got[1], long_line);
  EXPECT_EQ(got[2], "");
  EXPECT_EQ(got[3], "last");
  EXPECT_FALSE(ForEachHostFileLine(dir_.File("missing"), [](std::string_view) {}));
}

TEST_F(PlatformHostFileTest, ListsDirectoryWithoutDots) {
  Write("x", "");
  Write("y", "");
  auto names = ListHostDir(dir_.path());
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(ListHostDir(dir_.File("missing")), std::nullopt);
}

}  // namespace
}  // namespace qv::platform
