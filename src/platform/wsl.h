// Platform detection: whether the program runs under the Windows Subsystem for Linux, and the
// runtime policy (the systemd sandbox's state) derived from it.
#pragma once

#include <string>
#include <string_view>

namespace qv::platform {

// kProcVersionPath is the kernel description read by IsWSL.
inline constexpr std::string_view kProcVersionPath = "/proc/version";

// IsWSL tells whether the program runs under the Windows Subsystem for Linux: the file at
// `proc_version` mentions "microsoft" or "wsl" in any letter case. An unreadable file means no.
// Read afresh on every call.
bool IsWSL(const std::string& proc_version = std::string(kProcVersionPath));

// RuntimePolicy is the platform type and the state of the systemd sandbox on it.
struct RuntimePolicy {
  std::string type;     // "WSL" or "bare-metal"
  std::string sandbox;  // "bypassed" or "active"
};

// GetRuntimePolicy returns {"WSL", "bypassed"} under WSL, else {"bare-metal", "active"}.
RuntimePolicy GetRuntimePolicy(const std::string& proc_version = std::string(kProcVersionPath));

}  // namespace qv::platform
