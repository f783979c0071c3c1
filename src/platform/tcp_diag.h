// Counting established TCP connections through the kernel's socket-diagnostics netlink
// interface (sock_diag), which filters by state inside the kernel. On a host with thousands
// of sockets in TIME_WAIT this costs a fraction of formatting and parsing /proc/net/tcp.
#pragma once

#include <cstdint>
#include <optional>

namespace qv::platform {

// CountEstablishedByNetlink counts the ESTABLISHED TCP sockets (IPv4 and IPv6) of the
// calling process's network namespace. nullopt when the netlink socket cannot be opened or
// the IPv4 query fails (callers then read /proc/net/tcp); an IPv6 query that fails (IPv6
// disabled) counts 0. Each receive waits at most one second. Thread-safe.
std::optional<int64_t> CountEstablishedByNetlink();

}  // namespace qv::platform
