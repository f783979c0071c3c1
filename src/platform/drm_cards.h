// The graphics cards the kernel's DRM subsystem lists under /sys/class/drm ("card0",
// "card1", ...; connector entries such as "card0-HDMI-A-1" are not cards), with the PCI
// vendor and device numbers of those that sit on a PCI bus.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host_roots.h"

namespace qv::platform {

// DrmCard is one card. `vendor` and `device` are set only when the card has PCI device
// information (its device/vendor and device/device files).
struct DrmCard {
  int number = 0;
  std::string name;
  std::optional<uint16_t> vendor;
  std::optional<uint16_t> device;
  bool operator==(const DrmCard&) const = default;
};

// CardNumber returns N for an entry named "cardN" (digits only after "card"), else nullopt.
std::optional<int> CardNumber(std::string_view entry);

// ParsePciId reads a sysfs PCI id file ("0x10de\n"); nullopt unless it is a hexadecimal
// number below 0x10000 with the "0x" prefix.
std::optional<uint16_t> ParsePciId(std::string_view text);

// DrmCardsReader reads <sys>/class/drm. Thread-safe.
class DrmCardsReader {
 public:
  explicit DrmCardsReader(HostRoots roots) : roots_(std::move(roots)) {}
  // Cards returns the cards in ascending card number, nullopt when the directory cannot be
  // listed.
  std::optional<std::vector<DrmCard>> Cards() const;

 private:
  HostRoots roots_;
};

}  // namespace qv::platform
