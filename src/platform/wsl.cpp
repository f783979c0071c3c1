// Platform detection from the kernel description.
#include "platform/wsl.h"

#include <fstream>
#include <iterator>

#include "base/text.h"

namespace qv::platform {

bool IsWSL(const std::string& proc_version) {
  std::ifstream in(proc_version, std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  const std::string lower = base::ToLower(text);
  // The text is already lower case, so "Microsoft" and "WSL2" both match these lower-case needles.
  return lower.find("microsoft") != std::string::npos || lower.find("wsl") != std::string::npos;
}

// The braces fill type first and sandbox second, so the strings must keep that order. An
// unreadable file takes the bare-metal branch.
RuntimePolicy GetRuntimePolicy(const std::string& proc_version) {
  if (IsWSL(proc_version)) return {"WSL", "bypassed"};
  return {"bare-metal", "active"};
}

}  // namespace qv::platform
