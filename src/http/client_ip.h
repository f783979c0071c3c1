// The client address of a request: the peer, or behind a local proxy the
// right-most forwarded address that is not a loopback address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::http {

// IsLoopbackIP tells whether `ip` parses as an IP address in 127.0.0.0/8, ::1
// or an IPv4-mapped loopback address. Text that does not parse is not loopback.
bool IsLoopbackIP(std::string_view ip);

// ResolveClientIP picks the client address of a request.
//   peer_ip        the connection's peer address, without port
//   forwarded_for  the first "X-Forwarded-For" field, nullopt when absent
//   real_ip        the first "X-Real-IP" field, nullopt when absent
// When the peer is not a loopback address it is the answer. Otherwise the
// headers are tried in that order: the comma-separated items are read from the
// right, each trimmed; the first item that is not a loopback address wins, and
// when all are loopback the left-most does. An empty header, or one where the
// walk meets an item that does not parse as an IP address, counts as absent
// (items left of the winner are not looked at). With no header giving an
// address, the peer is the answer.
std::string ResolveClientIP(std::string_view peer_ip, std::optional<std::string_view> forwarded_for,
                            std::optional<std::string_view> real_ip);

}  // namespace qv::http
