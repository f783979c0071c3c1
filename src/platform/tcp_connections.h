// Counting established TCP connections (IPv4 and IPv6) from /proc/net/tcp and tcp6.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/host_roots.h"

namespace qv::platform {

// IsEstablishedLine tells whether one /proc/net/tcp line is a connection in the ESTABLISHED
// state (state field "01"). The header line and lines with fewer than four fields are not.
bool IsEstablishedLine(std::string_view line);

// CountEstablished counts the established connections in /proc/net/tcp-form text.
int64_t CountEstablished(std::string_view text);

// TcpConnectionsReader reads <proc>/net/tcp and <proc>/net/tcp6 line by line, so a host with
// many connections never needs the whole table in memory. Thread-safe.
class TcpConnectionsReader {
 public:
  explicit TcpConnectionsReader(HostRoots roots) : roots_(std::move(roots)) {}
  // CountEstablished sums both files; a missing one (IPv6 disabled) counts 0. nullopt when
  // neither can be read.
  std::optional<int64_t> CountEstablished() const;

 private:
  HostRoots roots_;
};

}  // namespace qv::platform
