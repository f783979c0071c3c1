// The hardware inventory report over the fixture host: every section, the skipped adapters and
// cards, the "Unknown" names, and a host whose baseboard or whole inventory is unreadable.
#include "services/hardware_inventory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "../platform/fixture_roots.h"
#include "../test_support.h"

namespace qv::services {
namespace {

// The tests run GetDetailedHardware over proc and sys trees stored with the sources, so the result
// does not depend on the machine that runs them. Names come from a lookup passed in, built either
// on the fixture's pci.ids or from two lambdas, and reports are compared as JSON. The test that
// removes part of the tree works on a temporary copy, which leaves the shared fixture whole for
// the others.
std::string HardwareDir() { return std::string(QV_SOURCE_DIR) + "/tests/fixtures/hardware"; }

// The roots are given by position, proc first and then sys; both are plain strings, so a swap
// would still compile.
platform::HostRoots HardwareRoots() { return {HardwareDir() + "/proc", HardwareDir() + "/sys"}; }

TEST(HardwareInventoryTest, FixtureHostReport) {
  platform::PciNames names(HardwareDir() + "/pci.ids");
  // An ordered_json keeps its members in insertion order and compares them in that order, so this
  // pins the order of the keys as well as their values.
  const auto want = nlohmann::ordered_json::parse(R"({
    "system_vendor": "ASUSTeK COMPUTER INC.",
    "system_product": "PRIME X570-PRO",
    "cpu": {"vendor": "GenuineIntel", "model": "Intel(R) Xeon(R) Gold 6130 CPU @ 2.10GHz",
            "cores": 4, "threads": 8},
    "memory": {"total_bytes": 33554432000, "banks": 0, "type": ""},
    "gpus": [{"vendor": "NVIDIA Corporation", "product": "GA102 [GeForce RTX 3090]"},
             {"vendor": "Unknown", "product": "Unknown"}],
    "network": [
      {"name": "eno1", "mac": "a8:a1:59:00:00:01", "vendor": "Intel Corporation",
       "product": "Ethernet Connection (7) I219-V"},
      {"name": "enp3s0", "mac": "a8:a1:59:00:00:02", "vendor": "Unknown", "product": "Unknown"},
      {"name": "enx001122334455", "mac": "00:11:22:33:44:55", "vendor": "Unknown",
       "product": "Unknown"}],
    "storage": [
      {"name": "dm-0", "model": "", "size_bytes": 209715200, "drive_type": "virtual",
       "is_removable": false},
      {"name": "nvme0n1", "model": "Samsung SSD 970 EVO Plus 500GB", "size_bytes": 512110190592,
       "drive_type": "SSD", "is_removable": false},
      {"name": "sda", "model": "WDC WD10EZEX-08W", "size_bytes": 1000204886016,
       "drive_type": "HDD", "is_removable": false},
      {"name": "sdb", "model": "", "size_bytes": 30943995904, "drive_type": "SSD",
       "is_removable": true},
      {"name": "sr0", "model": "DVD-RAM UJ8HC", "size_bytes": 1073741312, "drive_type": "ODD",
       "is_removable": true},
      {"name": "vda", "model": "", "size_bytes": 21474836480, "drive_type": "Unknown",
       "is_removable": false}]
  })");
  EXPECT_EQ(GetDetailedHardware(HardwareRoots(), LookupIn(names)).ToJSON(), want);
}

// A database that names a device but not its vendor: the card shows "Unknown" beside the
// product's name; an adapter's device likewise.
TEST(HardwareInventoryTest, UnnamedVendorKeepsTheProductName) {
  // The first function answers for a vendor and the second for a vendor and device pair. The first
  // finds nothing, so every vendor text falls back to "Unknown" whatever the second one returns.
  const PciNameLookup lookup{[](uint16_t) { return std::nullopt; },
                             [](uint16_t v, uint16_t d) -> std::optional<std::string> {
                               if (v == 0x1b36 && d == 0x0100)
                                 return "QXL paravirtual graphic card";
                               if (v == 0x8086 && d == 0x15bc) return "I219-V";
                               return std::nullopt;
                             }};
  const auto j = GetDetailedHardware(HardwareRoots(), lookup).ToJSON();
  // The first card's pair is not in the lambda, so the name it had from pci.ids is gone too. The
  // second card was "Unknown" twice in the full report and gains its product name here.
  EXPECT_EQ(j["gpus"], nlohmann::ordered_json::parse(
                           R"([{"vendor": "Unknown", "product": "Unknown"},
                               {"vendor": "Unknown", "product": "QXL paravirtual graphic card"}])"));
  EXPECT_EQ(j["network"][0]["vendor"], "Unknown");
  EXPECT_EQ(j["network"][0]["product"], "I219-V");
}

TEST(HardwareInventoryTest, UnreadableBaseboardLeavesEmptyTextsBesideTheRest) {
  qv::testing::TempDir copy("hw");
  // The target directory already exists, so the contents land directly in it. With copy_symlinks,
  // links in the tree stay links instead of being replaced by what they point to.
  std::filesystem::copy(
      HardwareDir(), copy.path(),
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  std::filesystem::remove_all(copy.File("sys/class/dmi"));
  platform::PciNames names(copy.File("pci.ids"));
  const auto j =
      GetDetailedHardware({copy.File("proc"), copy.File("sys")}, LookupIn(names)).ToJSON();
  EXPECT_EQ(j["system_vendor"], "");
  EXPECT_EQ(j["system_product"], "");
  for (const char* key : {"cpu", "memory", "gpus", "network", "storage"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
  // The loop above only proves that the sections exist; this value, the same as in the full
  // report, shows that the CPU was still read.
  EXPECT_EQ(j["cpu"]["threads"], 8);
}

TEST(HardwareInventoryTest, UnreadableHostGivesOnlyTheBaseboardTexts) {
  platform::PciNames names(HardwareDir() + "/pci.ids");
  // The two baseboard texts stay as empty strings, while the other sections are left out
  // altogether instead of appearing empty.
  EXPECT_EQ(GetDetailedHardware(platform::testing::MissingRoots(), LookupIn(names)).ToJSON(),
            nlohmann::ordered_json::parse(R"({"system_vendor": "", "system_product": ""})"));
}

}  // namespace
}  // namespace qv::services
