// The WireGuard, Tailscale and network status endpoints.
#include "api/network/network_handlers.h"

#include "api/bind.h"
#include "api/errors.h"
#include "services/network_ops.h"

namespace qv::api {
namespace {

// Translates HTTP requests into calls on the network services and their results into JSON.
// Handlers with a body bind it first, which runs the request type's FromJSON, and return at once
// when binding has already replied. A service failure becomes a 500 carrying the service's own
// error text. The handlers keep no state between requests.
template <typename T>
nlohmann::ordered_json PeerList(const std::vector<T>& peers) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& p : peers) arr.push_back(p.ToJSON());
  return arr;
}

// An absent, null or non-text member gives "", so an omitted optional endpoint reaches the service
// as an empty text.
std::string TextOr(const nlohmann::ordered_json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

AddPeerRequest AddPeerRequest::FromJSON(const nlohmann::ordered_json& body) {
  // The values fill the struct by position. All three are strings, so reordering the fields would
  // swap them without a compile error.
  return {TextOr(body, "public_key"), TextOr(body, "allowed_ips"), TextOr(body, "endpoint")};
}

AdvertiseRoutesRequest AdvertiseRoutesRequest::FromJSON(const nlohmann::ordered_json& body) {
  AdvertiseRoutesRequest r;
  // Indexing a const object requires the key to exist, so this relies on the required "routes"
  // entry in kFields having been checked.
  for (const auto& route : body["routes"]) {
    if (!route.is_string()) {
      r.texts = false;
      continue;
    }
    r.routes.push_back(route.get<std::string>());
  }
  return r;
}

void GetNetworkStatus(http::Context& c) { c.JSON(200, services::GetNetworkStatus().ToJSON()); }

void GetWireGuardPeers(http::Context& c) {
  auto peers = services::GetWireGuardPeers();
  if (!peers) return InternalError(c, peers.error());
  c.JSON(200, nlohmann::ordered_json{{"peers", PeerList(*peers)}});
}

void AddWireGuardPeer(http::Context& c) {
  auto req = BindOrReply<AddPeerRequest>(c);
  if (!req) return;
  auto added = services::AddWireGuardPeer(req->public_key, req->allowed_ips, req->endpoint);
  if (!added) return InternalError(c, added.error());
  c.JSON(201, nlohmann::ordered_json{{"message", "Peer added successfully"}});
}

void RemoveWireGuardPeer(http::Context& c) {
  const std::string key = c.Param("key");
  if (key.empty()) return BadRequest(c, "Public key is required");
  auto removed = services::RemoveWireGuardPeer(key);
  if (!removed) return InternalError(c, removed.error());
  c.JSON(200, nlohmann::ordered_json{{"message", "Peer removed successfully"}});
}

void GenerateWireGuardKeys(http::Context& c) {
  auto pair = services::GenerateWireGuardKeyPair();
  if (!pair) return InternalError(c, pair.error());
  c.JSON(200, pair->ToJSON());
}

void GetTailscaleStatus(http::Context& c) {
  const services::NetworkStatus status = services::GetNetworkStatus();
  if (!status.tailscale) {
    return RespondError(c, ErrorKind::kServiceUnavailable,
                        "Tailscale not available on this system");
  }
  c.JSON(200, status.tailscale->ToJSON());
}

void GetTailscalePeers(http::Context& c) {
  auto peers = services::GetTailscalePeers();
  if (!peers) return InternalError(c, peers.error());
  c.JSON(200, nlohmann::ordered_json{{"peers", PeerList(*peers)}});
}

void AdvertiseTailscaleRoutes(http::Context& c) {
  auto req = BindOrReply<AdvertiseRoutesRequest>(c);
  if (!req) return;
  // This must precede the service call, or the shortened list would be advertised.
  if (!req->texts) return BadRequest(c, "field \"routes\" must be a list of strings");
  auto advertised = services::AdvertiseTailscaleRoutes(req->routes);
  if (!advertised) return InternalError(c, advertised.error());
  c.JSON(200, nlohmann::ordered_json{{"message", "Routes advertised successfully"},
                                     {"routes", req->routes}});
}

}  // namespace qv::api
