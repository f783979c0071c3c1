// The mounted file systems from /proc/self/mounts, and which of them live on physical
// devices: those whose type /proc/filesystems lists without "nodev" (plus zfs, which the
// kernel marks nodev although its pools sit on disks).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host_roots.h"

namespace qv::platform {

// MountEntry is one mount, with the kernel's octal escapes ("\040" for a blank) decoded.
struct MountEntry {
  std::string device;
  std::string mount_point;
  std::string fs_type;
  bool operator==(const MountEntry&) const = default;
};

// ParseMounts reads mounts text ("device mount-point type options dump pass"); a line with
// fewer than three fields is skipped. Entries keep their file order, duplicates included.
std::vector<MountEntry> ParseMounts(std::string_view text);

// UnescapeMountField decodes the kernel's three-digit octal escapes; other backslashes stay.
std::string UnescapeMountField(std::string_view s);

// ParsePhysicalFilesystems returns the types of /proc/filesystems text that are not marked
// "nodev", plus "zfs" when it is listed at all.
std::set<std::string> ParsePhysicalFilesystems(std::string_view text);

// MountsReader reads <proc>/self/mounts (or <proc>/mounts) and <proc>/filesystems.
// Thread-safe.
class MountsReader {
 public:
  explicit MountsReader(HostRoots roots) : roots_(std::move(roots)) {}
  // PhysicalMounts returns the mounts whose type is physical, in file order; when
  // /proc/filesystems cannot be read no mount is filtered out. nullopt when the mount table
  // cannot be read.
  std::optional<std::vector<MountEntry>> PhysicalMounts() const;

 private:
  HostRoots roots_;
};

}  // namespace qv::platform
