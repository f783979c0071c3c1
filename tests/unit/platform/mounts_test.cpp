// Parsing the mount table, decoding its escapes, and keeping only physical file systems.
#include "platform/mounts.h"

#include <gtest/gtest.h>

#include "fixture_roots.h"

namespace qv::platform {
namespace {

TEST(PlatformMountsTest, UnescapeTable) {
  struct Row {
    const char* in;
    const char* want;
  };
  const Row rows[] = {
      {"/mnt/my\\040disk", "/mnt/my disk"},
      {"/a\\011b\\012c\\134d", "/a\tb\nc\\d"},
      {"/trailing\\04", "/trailing\\04"},  // cut escape stays as it is
      {"/not\\9999octal", "/not\\9999octal"},
      {"\\", "\\"},
      {"", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(UnescapeMountField(r.in), r.want);
  }
}

TEST(PlatformMountsTest, ParsesEntriesInOrderWithDuplicates) {
  auto m = ParseMounts(
      "/dev/sda1 / ext4 rw 0 0\n"
      "short line\n"
      "/dev/sda1 / ext4 rw 0 0\n"
      "/dev/sdb1 /mnt/x\\040y xfs rw 0 0\n");
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0], (MountEntry{"/dev/sda1", "/", "ext4"}));
  EXPECT_EQ(m[1], m[0]);
  EXPECT_EQ(m[2].mount_point, "/mnt/x y");
}

TEST(PlatformMountsTest, PhysicalFilesystemsAreThoseWithoutNodevPlusZfs) {
  auto fs = ParsePhysicalFilesystems("nodev\tsysfs\n\text4\nnodev\tzfs\n\tvfat\nnodev\ttmpfs\n");
  EXPECT_EQ(fs, (std::set<std::string>{"ext4", "vfat", "zfs"}));
}

TEST(PlatformMountsTest, ReaderKeepsPhysicalMountsOnly) {
  auto m = MountsReader(testing::FixtureRoots()).PhysicalMounts();
  ASSERT_TRUE(m);
  std::vector<std::string> points;
  for (const auto& e : *m) points.push_back(e.mount_point);
  // proc, tmpfs and overlay are nodev; squashfs is physical here and left to the snapshot's
  // own exclusion list.
  EXPECT_EQ(points, (std::vector<std::string>{"/", "/", "/snap/core", "/data", "/mnt/my disk",
                                              "/empty", "/broken", "/broken"}));
  EXPECT_EQ(MountsReader(testing::MissingRoots()).PhysicalMounts(), std::nullopt);
}

}  // namespace
}  // namespace qv::platform
