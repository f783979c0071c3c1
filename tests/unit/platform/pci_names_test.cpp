// PCI names from an ID database file, and a damaged database that must not end the process.
#include "platform/pci_names.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "../test_support.h"
#include "fixture_roots.h"

namespace qv::platform {
namespace {

// Looks up vendor and product names in a small fixture database, a missing one, a damaged one and
// the system's own. In all of them an unknown answer is nullopt, not an error.
TEST(PlatformPciNamesTest, LooksUpFixtureDatabase) {
  PciNames names(testing::FixtureDir() + "/pci.ids");
  EXPECT_EQ(names.VendorName(0x10de), "NVIDIA Corporation");
  EXPECT_EQ(names.ProductName(0x10de, 0x2204), "GA102 [GeForce RTX 3090]");
  EXPECT_EQ(names.ProductName(0x10de, 0x9999), std::nullopt);
  EXPECT_EQ(names.ProductName(0x1234, 0x5678), std::nullopt);
  EXPECT_EQ(names.VendorName(0xabcd), std::nullopt);
}

TEST(PlatformPciNamesTest, MissingDatabaseAnswersNothing) {
  PciNames names("/nonexistent-qv/pci.ids");
  EXPECT_EQ(names.ProductName(0x10de, 0x2204), std::nullopt);
}

TEST(PlatformPciNamesTest, DamagedDatabaseDoesNotEndTheProcess) {
  qv::testing::TempDir dir("pciids");
  // The second line has one blank after the id where the format needs two. The product lookup
  // comes first and meets the damage; the vendor lookup must then answer nothing too, although its
  // own line is well formed.
  PciNames names(dir.Write("pci.ids", "10de  NVIDIA\n\t2204 no double blank\nxyz garbage\n"));
  EXPECT_EQ(names.ProductName(0x10de, 0x2204), std::nullopt);
  EXPECT_EQ(names.VendorName(0x10de), std::nullopt) << "the handle stays abandoned";
}

TEST(PlatformPciNamesTest, SystemDatabaseKnowsACommonDevice) {
  // The database is an optional package on the host, so its absence skips the test instead of
  // failing it.
  if (!std::filesystem::exists("/usr/share/misc/pci.ids")) GTEST_SKIP() << "no system pci.ids";
  EXPECT_EQ(ProcessPciNames().VendorName(0x8086), "Intel Corporation");
}

}  // namespace
}  // namespace qv::platform
