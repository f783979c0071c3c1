// Network interface byte counters from /proc/net/dev, and their host-wide sum.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host_roots.h"

namespace qv::platform {

// NetDevCounters are one interface's cumulative byte counters.
struct NetDevCounters {
  std::string name;
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  bool operator==(const NetDevCounters&) const = default;
};

// ParseNetDev reads /proc/net/dev text: "name: 16 counters". The two header lines are
// skipped, as is an interface line with fewer than 16 numeric counters (truncated).
std::vector<NetDevCounters> ParseNetDev(std::string_view text);

// SumNetDev adds all interfaces into one entry named "all" (saturating).
NetDevCounters SumNetDev(const std::vector<NetDevCounters>& devs);

// NetDevReader reads <proc>/net/dev. Thread-safe.
class NetDevReader {
 public:
  explicit NetDevReader(HostRoots roots) : roots_(std::move(roots)) {}
  // Read returns the interfaces in file order, nullopt when the file cannot be read.
  std::optional<std::vector<NetDevCounters>> Read() const;

 private:
  HostRoots roots_;
};

}  // namespace qv::platform
