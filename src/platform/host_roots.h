// The roots under which the host readers find /proc and /sys, so that tests can point them at
// small fixture trees.
#pragma once

#include <string>
#include <string_view>

namespace qv::platform {

// HostRoots names the directories that stand for /proc and /sys. Paths given to Proc and Sys
// are relative ("net/dev", "class/drm").
struct HostRoots {
  std::string proc = "/proc";
  std::string sys = "/sys";

  // Proc returns proc + "/" + rel.
  std::string Proc(std::string_view rel) const { return Join(proc, rel); }
  // Sys returns sys + "/" + rel.
  std::string Sys(std::string_view rel) const { return Join(sys, rel); }

 private:
  static std::string Join(const std::string& root, std::string_view rel) {
    std::string out = root;
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(rel);
    return out;
  }
};

}  // namespace qv::platform
