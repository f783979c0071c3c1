// The roots of the small fake host under tests/fixtures/proc-basic, for the reader tests.
#pragma once

#include <string>

#include "platform/host_roots.h"

namespace qv::platform::testing {

inline std::string FixtureDir() {
  return std::string(QV_SOURCE_DIR) + "/tests/fixtures/proc-basic";
}

inline HostRoots FixtureRoots() { return {FixtureDir() + "/proc", FixtureDir() + "/sys"}; }

// MissingRoots point at directories that do not exist: every reader must answer "no data".
inline HostRoots MissingRoots() { return {"/nonexistent-qv-proc", "/nonexistent-qv-sys"}; }

}  // namespace qv::platform::testing
