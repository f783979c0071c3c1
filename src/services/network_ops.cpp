// The refusing WireGuard and Tailscale operations and the JSON form of their records.
#include "services/network_ops.h"

#include <nlohmann/json.hpp>

namespace qv::services {
namespace {

void PutIfAny(nlohmann::ordered_json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

template <typename T>
nlohmann::ordered_json ListOf(const std::vector<T>& items) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& item : items) arr.push_back(item.ToJSON());
  return arr;
}

}  // namespace

nlohmann::ordered_json WireGuardPeer::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["public_key"] = public_key;
  PutIfAny(j, "endpoint", endpoint);
  j["allowed_ips"] = allowed_ips;
  PutIfAny(j, "latest_handshake", latest_handshake);
  PutIfAny(j, "transfer_rx", transfer_rx);
  PutIfAny(j, "transfer_tx", transfer_tx);
  return j;
}

nlohmann::ordered_json WireGuardKeyPair::ToJSON() const {
  return {{"private_key", private_key}, {"public_key", public_key}};
}

nlohmann::ordered_json WireGuardStatus::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["interface"] = interface;
  j["public_key"] = public_key;
  j["listen_port"] = listen_port;
  j["peers"] = ListOf(peers);
  return j;
}

nlohmann::ordered_json TailscalePeer::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = id;
  j["hostname"] = hostname;
  j["dns_name"] = dns_name;
  j["tailscale_ip"] = tailscale_ip;
  j["os"] = os;
  j["online"] = online;
  j["exit_node"] = exit_node;
  if (!tags.empty()) j["tags"] = tags;
  return j;
}

nlohmann::ordered_json TailscaleStatus::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["backend_state"] = backend_state;
  if (self) j["self"] = self->ToJSON();
  j["peers"] = ListOf(peers);
  j["magic_dns"] = magic_dns;
  return j;
}

nlohmann::ordered_json NetworkStatus::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (wireguard) j["wireguard"] = wireguard->ToJSON();
  if (tailscale) j["tailscale"] = tailscale->ToJSON();
  j["wireguard_available"] = wireguard_available;
  j["tailscale_available"] = tailscale_available;
  j["platform"] = platform;
  return j;
}

std::expected<std::vector<WireGuardPeer>, std::string> GetWireGuardPeers() {
  return std::unexpected(std::string(kWireGuardRefusal));
}

std::expected<void, std::string> AddWireGuardPeer(std::string_view, std::string_view,
                                                  std::string_view) {
  return std::unexpected(std::string(kWireGuardRefusal));
}

std::expected<void, std::string> RemoveWireGuardPeer(std::string_view) {
  return std::unexpected(std::string(kWireGuardRefusal));
}

std::expected<WireGuardKeyPair, std::string> GenerateWireGuardKeyPair() {
  return std::unexpected(std::string(kWireGuardKeygenRefusal));
}

std::expected<std::vector<TailscalePeer>, std::string> GetTailscalePeers() {
  return std::unexpected(std::string(kTailscaleRefusal));
}

std::expected<void, std::string> AdvertiseTailscaleRoutes(const std::vector<std::string>&) {
  return std::unexpected(std::string(kTailscaleRefusal));
}

NetworkStatus GetNetworkStatus() {
  NetworkStatus s;
  s.platform = std::string(kBuildPlatform);
  return s;
}

}  // namespace qv::services
