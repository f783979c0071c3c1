// The WireGuard, Tailscale and network status endpoints (under /admin/network). The operations
// behind them refuse (services/network_ops.h), so once a request is well formed the WireGuard
// and Tailscale handlers answer 500 with the refusal text.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http/context.h"
#include "http/json_bind.h"

namespace qv::api {

// AddPeerRequest is {"public_key" (required), "allowed_ips" (required), "endpoint"}.
struct AddPeerRequest {
  static constexpr http::FieldSpec kFields[] = {
      {"public_key", http::JSONType::kString, true},
      {"allowed_ips", http::JSONType::kString, true},
      {"endpoint", http::JSONType::kString, false},
  };
  static AddPeerRequest FromJSON(const nlohmann::ordered_json& body);
  std::string public_key, allowed_ips, endpoint;
};

// AdvertiseRoutesRequest is {"routes" (a list of texts, required; an empty list counts as
// given)}. `texts` is false when an element is not a text (the handler answers 400).
struct AdvertiseRoutesRequest {
  static constexpr http::FieldSpec kFields[] = {{"routes", http::JSONType::kArray, true}};
  static AdvertiseRoutesRequest FromJSON(const nlohmann::ordered_json& body);
  std::vector<std::string> routes;
  bool texts = true;
};

// GET /network/status: 200 with the network status record.
void GetNetworkStatus(http::Context& c);
// GET /network/wireguard/peers: 500 with the service's error, else 200 {"peers"}.
void GetWireGuardPeers(http::Context& c);
// POST /network/wireguard/peers: 400 for a body that does not bind (before the service is
// asked), 500 with the service's error, else 201 {"message": "Peer added successfully"}.
void AddWireGuardPeer(http::Context& c);
// DELETE /network/wireguard/peers/:key: 400 "Public key is required" for an empty key, 500
// with the service's error, else 200 {"message": "Peer removed successfully"}.
void RemoveWireGuardPeer(http::Context& c);
// POST /network/wireguard/keygen: 500 with the service's error, else 200 with the key pair.
void GenerateWireGuardKeys(http::Context& c);
// GET /network/tailscale/status: 503 SERVICE_UNAVAILABLE "Tailscale not available on this
// system" while the network status has no Tailscale record.
void GetTailscaleStatus(http::Context& c);
// GET /network/tailscale/peers: 500 with the service's error, else 200 {"peers"}.
void GetTailscalePeers(http::Context& c);
// POST /network/tailscale/routes: 400 for a body that does not bind, 500 with the service's
// error, else 200 {"message": "Routes advertised successfully", "routes"}.
void AdvertiseTailscaleRoutes(http::Context& c);

}  // namespace qv::api
