// Seconds since boot from /proc/uptime.
#pragma once

#include <optional>
#include <string_view>

#include "platform/host_roots.h"

namespace qv::platform {

// ParseUptime reads the first field of /proc/uptime text (seconds with a fraction); nullopt
// when it is missing, not a number, negative or not finite.
std::optional<double> ParseUptime(std::string_view text);

// UptimeReader reads <proc>/uptime. Thread-safe.
class UptimeReader {
 public:
  explicit UptimeReader(HostRoots roots) : roots_(std::move(roots)) {}
  std::optional<double> Read() const;

 private:
  HostRoots roots_;
};

}  // namespace qv::platform
