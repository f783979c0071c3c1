// The WireGuard, Tailscale and network status routes.
#include "api/network/routes.h"

#include "api/network/network_handlers.h"

namespace qv::api {

// Declares the network endpoints as data, each row tying an HTTP method and path to its handler
// and descriptive texts. The handlers are plain functions that take only the request context, so
// the dependencies parameter goes unused. The ":key" segment must keep its name, because
// RemoveWireGuardPeer reads the parameter under "key". Paths are written without the admin prefix,
// which comes from the row's group.
std::vector<RouteRow> NetworkRoutes(const Deps&) {
  constexpr auto kAdmin = RouteGroup::kAdmin;
  // clang-format off
  return {
      {kAdmin, "GET", "/network/status", GetNetworkStatus,
       {"Network", "WireGuard and Tailscale availability and the build's platform"}},
      {kAdmin, "GET", "/network/wireguard/peers", GetWireGuardPeers,
       {"Network", "List the WireGuard peers"}},
      {kAdmin, "POST", "/network/wireguard/peers", AddWireGuardPeer,
       {"Network", "Add a WireGuard peer", "", "MessageResponse"}},
      {kAdmin, "DELETE", "/network/wireguard/peers/:key", RemoveWireGuardPeer,
       {"Network", "Remove a WireGuard peer", "", "MessageResponse"}},
      {kAdmin, "POST", "/network/wireguard/keygen", GenerateWireGuardKeys,
       {"Network", "Generate a WireGuard key pair"}},
      {kAdmin, "GET", "/network/tailscale/status", GetTailscaleStatus,
       {"Network", "The Tailscale node's status"}},
      {kAdmin, "GET", "/network/tailscale/peers", GetTailscalePeers,
       {"Network", "List the Tailscale peers"}},
      {kAdmin, "POST", "/network/tailscale/routes", AdvertiseTailscaleRoutes,
       {"Network", "Advertise Tailscale subnet routes"}},
  };
  // clang-format on
}

}  // namespace qv::api
