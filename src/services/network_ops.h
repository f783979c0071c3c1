// WireGuard and Tailscale management and the network status record.
//
// This system does not manage either: every operation refuses with its fixed text, without
// running a command, reading a file or looking at its arguments, and the network status reports
// both as unavailable. The records are the shapes the network endpoints answer with.
//
//   auto peers = services::GetWireGuardPeers();
//   if (!peers) reply 500 with peers.error();
#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::services {

// The refusal texts.
inline constexpr std::string_view kWireGuardRefusal = "WireGuard management requires Linux";
inline constexpr std::string_view kWireGuardKeygenRefusal =
    "WireGuard key generation requires Linux";
inline constexpr std::string_view kTailscaleRefusal = "Tailscale management requires Linux";

struct WireGuardPeer {
  std::string public_key, endpoint, allowed_ips, latest_handshake, transfer_rx, transfer_tx;
  // Keys: public_key, endpoint (when not empty), allowed_ips, latest_handshake, transfer_rx,
  // transfer_tx (each when not empty).
  nlohmann::ordered_json ToJSON() const;
};

struct WireGuardKeyPair {
  std::string private_key, public_key;
  nlohmann::ordered_json ToJSON() const;  // private_key, public_key
};

struct WireGuardStatus {
  std::string interface, public_key, listen_port;
  std::vector<WireGuardPeer> peers;
  nlohmann::ordered_json ToJSON() const;  // interface, public_key, listen_port, peers
};

struct TailscalePeer {
  std::string id, hostname, dns_name, tailscale_ip, os;
  bool online = false;
  bool exit_node = false;
  std::vector<std::string> tags;
  // Keys: id, hostname, dns_name, tailscale_ip, os, online, exit_node, tags (when not empty).
  nlohmann::ordered_json ToJSON() const;
};

struct TailscaleStatus {
  std::string backend_state;
  std::optional<TailscalePeer> self;
  std::vector<TailscalePeer> peers;
  bool magic_dns = false;
  // Keys: backend_state, self (when present), peers, magic_dns.
  nlohmann::ordered_json ToJSON() const;
};

struct NetworkStatus {
  std::optional<WireGuardStatus> wireguard;
  std::optional<TailscaleStatus> tailscale;
  bool wireguard_available = false;
  bool tailscale_available = false;
  std::string platform;
  // Keys: wireguard (when present), tailscale (when present), wireguard_available,
  // tailscale_available, platform.
  nlohmann::ordered_json ToJSON() const;
};

// kBuildPlatform is the lower-case name of the system this program was built for.
#if defined(__linux__)
inline constexpr std::string_view kBuildPlatform = "linux";
#elif defined(__APPLE__)
inline constexpr std::string_view kBuildPlatform = "darwin";
#elif defined(_WIN32)
inline constexpr std::string_view kBuildPlatform = "windows";
#else
inline constexpr std::string_view kBuildPlatform = "unknown";
#endif

// The operations; each refuses as the file comment says.
std::expected<std::vector<WireGuardPeer>, std::string> GetWireGuardPeers();
std::expected<void, std::string> AddWireGuardPeer(std::string_view public_key,
                                                  std::string_view allowed_ips,
                                                  std::string_view endpoint);
std::expected<void, std::string> RemoveWireGuardPeer(std::string_view public_key);
std::expected<WireGuardKeyPair, std::string> GenerateWireGuardKeyPair();
std::expected<std::vector<TailscalePeer>, std::string> GetTailscalePeers();
std::expected<void, std::string> AdvertiseTailscaleRoutes(const std::vector<std::string>& routes);

// GetNetworkStatus has no WireGuard or Tailscale record, both flags false and the build's
// platform.
NetworkStatus GetNetworkStatus();

}  // namespace qv::services
