// statvfs of a mount point turned into byte figures.
#include "platform/fs_usage.h"

#include <sys/statvfs.h>

#include <algorithm>

#include "platform/parse_fields.h"

namespace qv::platform {

// Converts file system block counts into bytes and a percentage; StatFS makes the system call and
// leaves the arithmetic to UsageFromBlocks.
FsUsage UsageFromBlocks(uint64_t blocks, uint64_t bfree, uint64_t bavail, uint64_t frsize) {
  // Clamping in this order ensures bavail <= bfree <= blocks, so blocks - bfree cannot wrap.
  bfree = std::min(bfree, blocks);
  bavail = std::min(bavail, bfree);
  FsUsage u;
  u.total = parse::SaturatingMul(blocks, frsize);
  u.free = parse::SaturatingMul(bavail, frsize);
  u.used = parse::SaturatingMul(blocks - bfree, frsize);
  // With 100 blocks, 20 free and 15 available, 80 / (80 + 15) gives about 84.2 percent.
  double denom = static_cast<double>(u.used) + static_cast<double>(u.free);
  u.used_pct = denom > 0 ? static_cast<double>(u.used) / denom * 100 : 0;
  return u;
}

std::optional<FsUsage> StatFS(const std::string& path) {
  // c_str() would end at an embedded null and name a different path.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  uint64_t frsize = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return UsageFromBlocks(st.f_blocks, st.f_bfree, st.f_bavail, frsize);
}

}  // namespace qv::platform
