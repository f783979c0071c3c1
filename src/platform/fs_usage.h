// The size and usage of a mounted file system (statvfs), as `df` reports it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qv::platform {

// FsUsage figures are in bytes. `free` is what unprivileged users may still write (blocks
// available), `used` is total − free blocks (reserved blocks count as neither), and
// `used_pct` is used / (used + free) × 100, 0 when both are 0.
struct FsUsage {
  uint64_t total = 0;
  uint64_t free = 0;
  uint64_t used = 0;
  double used_pct = 0;
  bool operator==(const FsUsage&) const = default;
};

// UsageFromBlocks computes FsUsage from statvfs block counts and the fragment size
// (saturating; a free count above the total is clamped).
FsUsage UsageFromBlocks(uint64_t blocks, uint64_t bfree, uint64_t bavail, uint64_t frsize);

// StatFS asks the usage of the file system mounted at `path`; nullopt when statvfs fails.
std::optional<FsUsage> StatFS(const std::string& path);

}  // namespace qv::platform
