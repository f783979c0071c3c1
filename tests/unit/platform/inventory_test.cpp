// The hardware inventory readers: CPU packages from cpuinfo text, PCI addresses, and the
// adapters, PCI device list and block devices of the fixture host.
#include "platform/inventory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture_roots.h"

namespace qv::platform {
namespace {

// Checks the hardware readers in two ways: pure text functions run over tables, and an
// InventoryReader runs over a fixture tree. The reader gets its proc and sys directories from a
// HostRoots value, so the expected lists don't depend on the machine running the tests. The last
// test points the same reader at absent directories to pin down what each call answers without
// data.
HostRoots HardwareRoots() {
  const std::string dir = std::string(QV_SOURCE_DIR) + "/tests/fixtures/hardware";
  return {dir + "/proc", dir + "/sys"};
}

// Vendor and model carry the processor number, so an expected package shows which block its
// strings came from. The closing empty line ends the block, which lets calls be joined with +.
std::string Cpu(int processor, std::string_view extra) {
  return "processor\t: " + std::to_string(processor) + "\nvendor_id\t: V" +
         std::to_string(processor) + "\nmodel name\t: M" + std::to_string(processor) + "\n" +
         std::string(extra) + "\n\n";
}

TEST(PlatformInventoryTest, CpuinfoPackagesTable) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<CpuPackage> want;
  };
  // The last two numbers of a package are cores and threads. In the first case processors 0 to 2
  // share physical id 0 with core ids 0, 0 and 1, giving 2 cores and 3 threads, and the strings
  // come from processor 0. Without core ids the "cpu cores" figure is used, even when it exceeds
  // the threads listed (4 against 2). With neither, each thread counts as a core.
  const std::vector<Case> cases = {
      {"two packages of two hyper-threaded cores",
       Cpu(0, "physical id\t: 0\ncore id\t: 0\ncpu cores\t: 2") +
           Cpu(1, "physical id\t: 0\ncore id\t: 0\ncpu cores\t: 2") +
           Cpu(2, "physical id\t: 0\ncore id\t: 1\ncpu cores\t: 2") +
           Cpu(3, "physical id\t: 1\ncore id\t: 0\ncpu cores\t: 1") +
           Cpu(4, "physical id\t: 1\ncore id\t: 0\ncpu cores\t: 1"),
       {{"V0", "M0", 2, 3}, {"V3", "M3", 1, 2}}},
      {"packages in order of first appearance",
       Cpu(0, "physical id\t: 1") + Cpu(1, "physical id\t: 0") + Cpu(2, "physical id\t: 1"),
       {{"V0", "M0", 2, 2}, {"V1", "M1", 1, 1}}},
      {"cpu cores figure without core ids",
       Cpu(0, "cpu cores\t: 4") + Cpu(1, "cpu cores\t: 4"),
       {{"V0", "M0", 4, 2}}},
      {"no physical id: one package", Cpu(0, "") + Cpu(1, "") + Cpu(2, ""), {{"V0", "M0", 3, 3}}},
      {"last block without a trailing empty line",
       "processor : 0\nvendor_id : X\nmodel name : Y",
       {{"X", "Y", 1, 1}}},
      {"blocks without a processor line do not count",
       "Hardware\t: BCM2835\nRevision\t: a\n\n",
       {}},
      {"empty text", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseCpuinfoPackages(c.text), c.want);
  }
}

TEST(PlatformInventoryTest, PciAddressTable) {
  for (const char* yes : {"0000:00:1f.6", "0000:03:00.0", "abcd:ef:01.7"}) {
    EXPECT_TRUE(IsPciAddress(yes)) << yes;
  }
  // The function digit stops at 7, so ".8" fails. Hex digits must be lower case, and the domain,
  // separators and function are all required.
  for (const char* no :
       {"2-1:1.0", "0000:00:1f.8", "0000:00:1F.6", "0000:00:1f", "", "usb2", "0000-00:1f.6"}) {
    EXPECT_FALSE(IsPciAddress(no)) << no;
  }
}

TEST(PlatformInventoryTest, FixtureHostInventory) {
  const InventoryReader r(HardwareRoots());
  EXPECT_EQ(r.BoardVendor(), "ASUSTeK COMPUTER INC.");
  EXPECT_EQ(r.BoardName(), "PRIME X570-PRO");

  auto nics = r.NetAdapters();
  ASSERT_TRUE(nics);
  // The comparison is order-sensitive, so adapters must come back sorted by name. An empty PCI
  // address does not imply a virtual adapter: enx001122334455 has none and is still expected as
  // false.
  EXPECT_EQ(*nics, (std::vector<NetAdapter>{
                       {"docker0", "02:42:ac:11:00:01", true, ""},
                       {"eno1", "a8:a1:59:00:00:01", false, "0000:00:1f.6"},
                       {"enp3s0", "a8:a1:59:00:00:02", false, "0000:03:00.0"},
                       {"enx001122334455", "00:11:22:33:44:55", false, ""},
                       {"lo", "00:00:00:00:00:00", true, ""},
                   }));

  EXPECT_EQ(r.PciDevice("0000:00:1f.6"), (PciDeviceId{0x8086, 0x15bc}));
  EXPECT_EQ(r.PciDevice("0000:03:00.0"), std::nullopt);  // not in the device list
  // Text that is not a PCI address must give no device, even when it has the form of a relative
  // path.
  EXPECT_EQ(r.PciDevice("../../class"), std::nullopt);

  auto disks = r.BlockDevices();
  ASSERT_TRUE(disks);
  // Sizes are in bytes, written as 512-byte sector counts: sda has 1953525168 * 512 =
  // 1000204886016. A device without a model keeps an empty string and stays in the list.
  EXPECT_EQ(*disks,
            (std::vector<BlockDevice>{
                {"dm-0", "", 409600ull * 512, "virtual", false},
                {"nvme0n1", "Samsung SSD 970 EVO Plus 500GB", 1000215216ull * 512, "SSD", false},
                {"sda", "WDC WD10EZEX-08W", 1953525168ull * 512, "HDD", false},
                {"sdb", "", 60437492ull * 512, "SSD", true},
                {"sr0", "DVD-RAM UJ8HC", 2097151ull * 512, "ODD", true},
                {"vda", "", 41943040ull * 512, "Unknown", false},
            }));
}

TEST(PlatformInventoryTest, MissingHostReadsNothing) {
  const InventoryReader r(testing::MissingRoots());
  EXPECT_EQ(r.BoardVendor(), "");
  EXPECT_EQ(r.BoardName(), "");
  // The board strings above fall back to empty, while the calls from here on answer nullopt, which
  // a caller can tell apart from an empty list.
  EXPECT_EQ(r.CpuPackages(), std::nullopt);
  EXPECT_EQ(r.NetAdapters(), std::nullopt);
  EXPECT_EQ(r.PciDevice("0000:00:1f.6"), std::nullopt);
  EXPECT_EQ(r.BlockDevices(), std::nullopt);
}

}  // namespace
}  // namespace qv::platform
