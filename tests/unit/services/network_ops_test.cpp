// The WireGuard and Tailscale operations (each refuses whatever its arguments) and the JSON
// shapes of their records, with the keys left out when empty or absent.
#include "services/network_ops.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv::services {
namespace {

using Json = nlohmann::ordered_json;

// Runs one empty set of arguments and one well-formed set. Both must give the same refusal, so the
// answer does not depend on any validation of the key, address or endpoint.
TEST(NetworkOpsTest, EveryOperationRefusesWhateverItsArguments) {
  for (const auto& [pk, ips, ep] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"", "", ""}, {"key=", "10.0.0.2/32", "198.51.100.1:51820"}}) {
    EXPECT_EQ(AddWireGuardPeer(pk, ips, ep).error(), kWireGuardRefusal);
    EXPECT_EQ(RemoveWireGuardPeer(pk).error(), kWireGuardRefusal);
  }
  // These texts are spelled out in full, so a change of wording shows up here.
  EXPECT_EQ(GetWireGuardPeers().error(), "WireGuard management requires Linux");
  EXPECT_EQ(GenerateWireGuardKeyPair().error(), "WireGuard key generation requires Linux");
  EXPECT_EQ(GetTailscalePeers().error(), "Tailscale management requires Linux");
  EXPECT_EQ(AdvertiseTailscaleRoutes({}).error(), kTailscaleRefusal);
  EXPECT_EQ(AdvertiseTailscaleRoutes({"10.0.0.0/24"}).error(), kTailscaleRefusal);
}

// Comparing the whole dump also proves absence: a "wireguard" or "tailscale" member, even a null
// one, would make the text differ.
TEST(NetworkOpsTest, StatusHasOnlyTheFlagsAndThePlatform) {
  EXPECT_EQ(GetNetworkStatus().ToJSON().dump(),
            R"({"wireguard_available":false,"tailscale_available":false,"platform":"linux"})");
}

// The records differ in what they omit. A WireGuard peer drops its empty endpoint, handshake and
// transfer texts, while a Tailscale peer keeps empty strings and drops just its empty tag list.
TEST(NetworkOpsTest, RecordShapes) {
  WireGuardPeer bare;
  bare.public_key = "pk";
  bare.allowed_ips = "10.0.0.2/32";
  // Positional, in the order public key, endpoint, allowed addresses, handshake, received, sent.
  // All are strings, so swapped values would still compile.
  WireGuardPeer full{"pk", "198.51.100.1:51820", "10.0.0.2/32", "1700000000", "10", "20"};
  TailscalePeer node;
  node.id = "n1";
  node.hostname = "h";
  node.online = true;
  TailscalePeer tagged = node;
  tagged.tags = {"tag:server"};
  NetworkStatus both;
  both.wireguard = WireGuardStatus{"wg0", "pub", "51820", {bare}};
  // An absent "self" is left out of the JSON, but an empty peer list stays as [], as the default
  // TailscaleStatus case below shows.
  both.tailscale = TailscaleStatus{"Running", node, {}, true};
  both.wireguard_available = both.tailscale_available = true;
  both.platform = "linux";
  const std::vector<std::pair<Json, const char*>> cases = {
      {bare.ToJSON(), R"({"public_key":"pk","allowed_ips":"10.0.0.2/32"})"},
      {full.ToJSON(),
       R"({"public_key":"pk","endpoint":"198.51.100.1:51820","allowed_ips":"10.0.0.2/32",)"
       R"("latest_handshake":"1700000000","transfer_rx":"10","transfer_tx":"20"})"},
      {node.ToJSON(),
       R"({"id":"n1","hostname":"h","dns_name":"","tailscale_ip":"","os":"","online":true,)"
       R"("exit_node":false})"},
      {tagged.ToJSON()["tags"], R"(["tag:server"])"},
      {TailscaleStatus{}.ToJSON(), R"({"backend_state":"","peers":[],"magic_dns":false})"},
      {WireGuardKeyPair{"priv", "pub"}.ToJSON(), R"({"private_key":"priv","public_key":"pub"})"},
      {both.ToJSON()["wireguard"],
       R"({"interface":"wg0","public_key":"pub","listen_port":"51820","peers":[)"
       R"({"public_key":"pk","allowed_ips":"10.0.0.2/32"}]})"},
      {both.ToJSON()["tailscale"]["self"]["id"], R"("n1")"},
  };
  // Json is the ordered kind, so dump() writes keys in insertion order and the comparison fixes
  // the order of the members too.
  for (const auto& [got, want] : cases) EXPECT_EQ(got.dump(), want);
}

}  // namespace
}  // namespace qv::services
