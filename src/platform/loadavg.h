// The 1-, 5- and 15-minute load averages from /proc/loadavg.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "platform/host_roots.h"

namespace qv::platform {

// ParseLoadavg reads the first three fields of /proc/loadavg text; nullopt when any of them
// is missing or not a number.
std::optional<std::array<double, 3>> ParseLoadavg(std::string_view text);

// LoadavgReader reads <proc>/loadavg. Thread-safe.
class LoadavgReader {
 public:
  explicit LoadavgReader(HostRoots roots) : roots_(std::move(roots)) {}
  // Read returns the three averages, nullopt when the file cannot be read or parsed.
  std::optional<std::array<double, 3>> Read() const;

 private:
  HostRoots roots_;
};

}  // namespace qv::platform
