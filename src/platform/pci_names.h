// Vendor and device names from the system's PCI ID database (libpci and pci.ids).
//
//   if (auto name = qv::platform::ProcessPciNames().ProductName(0x10de, 0x2204)) use(*name);
//
// Design note: one libpci handle per PciNames, loaded on the first lookup and kept, so the
// 1 MB database is parsed once per process rather than once per call; a mutex serialises
// lookups (libpci handles are not thread-safe). Only the local file is consulted: no udev
// hardware database, no DNS. libpci ends the process on a damaged database by default; here
// its fatal-error hook jumps back out of the lookup instead, after which the handle is
// abandoned (leaked, since its state is unknown) and every lookup answers nullopt.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

struct pci_access;

namespace qv::platform {

class PciNames {
 public:
  // PciNames reads `ids_path`, or libpci's built-in path (the system pci.ids) when empty.
  explicit PciNames(std::string ids_path = "");
  ~PciNames();
  PciNames(const PciNames&) = delete;
  PciNames& operator=(const PciNames&) = delete;

  // VendorName returns the vendor's name, nullopt when the database has none (or cannot be
  // read). Thread-safe.
  std::optional<std::string> VendorName(uint16_t vendor);
  // ProductName returns the device's name under its vendor, nullopt when the database has
  // none. Thread-safe.
  std::optional<std::string> ProductName(uint16_t vendor, uint16_t device);

 private:
  std::optional<std::string> Lookup(int flags, int vendor, int device);

  std::mutex mu_;
  std::string ids_path_;
  pci_access* access_ = nullptr;  // guarded by mu_
  bool broken_ = false;           // guarded by mu_: a fatal libpci error happened
};

// ProcessPciNames returns the process-wide database over the system pci.ids.
PciNames& ProcessPciNames();

}  // namespace qv::platform
