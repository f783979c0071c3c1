// Building the hardware inventory report from the platform readers.
#include "services/hardware_inventory.h"

#include "platform/drm_cards.h"
#include "platform/inventory.h"
#include "platform/meminfo.h"

namespace qv::services {

// Fills one report by asking a platform reader for each section and copying over what it yields.
// The sections do not depend on each other, so a reader that yields nothing leaves its own part
// unset and the next one still runs. PCI ids turn into names through the pair of functions passed
// in, which here wrap a name database by reference.
PciNameLookup LookupIn(platform::PciNames& names) {
  return {[&names](uint16_t v) { return names.VendorName(v); },
          [&names](uint16_t v, uint16_t d) { return names.ProductName(v, d); }};
}

models::HardwareReport GetDetailedHardware(const platform::HostRoots& roots,
                                           const PciNameLookup& names) {
  const platform::InventoryReader inventory(roots);
  models::HardwareReport r;
  r.SystemVendor = inventory.BoardVendor();
  r.SystemProduct = inventory.BoardName();

  // Two packages of 8 cores and 16 threads are reported as 16 cores and 32 threads under the first
  // package's model.
  if (auto packages = inventory.CpuPackages(); packages && !packages->empty()) {
    models::CPUInfo cpu{.Vendor = packages->front().vendor, .Model = packages->front().model};
    for (const auto& p : *packages) {
      cpu.Cores += p.cores;
      cpu.Threads += p.threads;
    }
    r.CPU = cpu;
  }

  // A readable meminfo without a total leaves the section unset instead of reporting 0 bytes.
  if (auto mem = platform::MeminfoReader(roots).Read(); mem && mem->mem_total) {
    models::MemoryInfo memory;
    memory.TotalBytes = static_cast<int64_t>(*mem->mem_total);
    r.Memory = memory;
  }

  if (auto cards = platform::DrmCardsReader(roots).Cards()) {
    for (const auto& card : *cards) {
      // Both ids are needed, because a product is looked up by vendor and device together.
      if (!card.vendor || !card.device) continue;
      models::GPUInfo gpu;
      gpu.Vendor = names.vendor(*card.vendor).value_or("Unknown");
      gpu.Product = names.product(*card.vendor, *card.device).value_or("Unknown");
      r.GPUs.push_back(std::move(gpu));
    }
  }

  if (auto adapters = inventory.NetAdapters()) {
    for (const auto& a : *adapters) {
      if (a.is_virtual) continue;
      models::NetworkInfo n{
          .Name = a.name, .MAC = a.mac, .Vendor = "Unknown", .Product = "Unknown"};
      // Without an address, or with one that is not found, the "Unknown" texts set above remain.
      if (!a.pci_address.empty()) {
        if (auto id = inventory.PciDevice(a.pci_address)) {
          n.Vendor = names.vendor(id->vendor).value_or("Unknown");
          n.Product = names.product(id->vendor, id->device).value_or("Unknown");
        }
      }
      r.Network.push_back(std::move(n));
    }
  }

  if (auto disks = inventory.BlockDevices()) {
    for (const auto& d : *disks) {
      r.Storage.push_back({.Name = d.name,
                           .Model = d.model,
                           .SizeBytes = d.size_bytes,
                           .DriveType = d.drive_type,
                           .IsRemovable = d.removable});
    }
  }
  return r;
}

}  // namespace qv::services
