// The host's hardware inventory as sysfs and procfs describe it: the baseboard's DMI names, the
// CPU packages of /proc/cpuinfo, the network adapters of /sys/class/net with their PCI
// address, the PCI device list of /sys/bus/pci/devices and the block devices of /sys/block.
//
// Which adapters are virtual: those whose /sys/class/net entry leads under devices/virtual/
// (loopback, bridges, tunnels, veth pairs, ...). Which block devices are listed: every entry of
// /sys/block except the memory- and file-backed ones (loop, ram, zram). Drive types: "FDD" for
// fd*, "ODD" for sr*, "virtual" for stacked devices (device-mapper and md RAID: dm-*, md*, or a
// device with entries under slaves/), "SSD" for NVMe and for non-rotational disks, "HDD" for
// rotational ones, "Unknown" when queue/rotational cannot be read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host_roots.h"

namespace qv::platform {

// CpuPackage is one physical processor: the vendor and model of its first logical CPU, its
// cores and its hardware threads.
struct CpuPackage {
  std::string vendor;
  std::string model;
  uint32_t cores = 0;
  uint32_t threads = 0;
  bool operator==(const CpuPackage&) const = default;
};

// ParseCpuinfoPackages reads /proc/cpuinfo text: one block per logical CPU (blocks end at an
// empty line), grouped by "physical id" (a block without one belongs to package 0), packages in
// the order their first CPU appears. threads = the package's blocks; cores = its distinct
// "core id" values, or its "cpu cores" figure when no block has a core id, or its threads when
// neither is given. Only blocks with a "processor" line count.
std::vector<CpuPackage> ParseCpuinfoPackages(std::string_view text);

// IsPciAddress tells whether `name` is a PCI address in sysfs form ("0000:00:1f.6").
bool IsPciAddress(std::string_view name);

// NetAdapter is one entry of /sys/class/net.
struct NetAdapter {
  std::string name;
  std::string mac;          // the address file, trimmed; "" when unreadable
  bool is_virtual = false;  // the entry leads under devices/virtual/
  std::string pci_address;  // of the device link's target, "" when it is not a PCI device
  bool operator==(const NetAdapter&) const = default;
};

// PciDeviceId is a PCI device's vendor and device numbers.
struct PciDeviceId {
  uint16_t vendor = 0;
  uint16_t device = 0;
  bool operator==(const PciDeviceId&) const = default;
};

// BlockDevice is one listed entry of /sys/block.
struct BlockDevice {
  std::string name;
  std::string model;  // device/model trimmed, "" when absent
  uint64_t size_bytes = 0;
  std::string drive_type;
  bool removable = false;
  bool operator==(const BlockDevice&) const = default;
};

// InventoryReader reads the inventory under `roots`. Thread-safe; nothing is cached.
class InventoryReader {
 public:
  explicit InventoryReader(HostRoots roots) : roots_(std::move(roots)) {}

  // BoardVendor and BoardName are <sys>/class/dmi/id/board_vendor and board_name trimmed, ""
  // when unreadable.
  std::string BoardVendor() const;
  std::string BoardName() const;
  // CpuPackages parses <proc>/cpuinfo; nullopt when it cannot be read.
  std::optional<std::vector<CpuPackage>> CpuPackages() const;
  // NetAdapters lists <sys>/class/net by name; nullopt when it cannot be listed.
  std::optional<std::vector<NetAdapter>> NetAdapters() const;
  // PciDevice looks `address` up in the PCI device list (<sys>/bus/pci/devices, listed afresh
  // on each call) and reads its vendor and device numbers; nullopt when the address is not
  // listed or its numbers cannot be read.
  std::optional<PciDeviceId> PciDevice(std::string_view address) const;
  // BlockDevices lists <sys>/block by name; nullopt when it cannot be listed.
  std::optional<std::vector<BlockDevice>> BlockDevices() const;

 private:
  HostRoots roots_;
};

}  // namespace qv::platform
