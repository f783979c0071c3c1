// The web framework's run mode, taken from QUORVELANE_MODE once, when the
// process starts (before any .env file is read, so the file cannot change it).
#pragma once

#include <string_view>

namespace qv::config {

// Mode returns the value of QUORVELANE_MODE as the process received it; empty
// when unset.
std::string_view Mode();

// IsReleaseMode is true only when the mode is exactly "release".
bool IsReleaseMode();

}  // namespace qv::config
