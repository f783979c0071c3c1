// The services the assistant knows by name in this program, searched in this order.
#include <array>

#include "api/ai/proposals.h"

namespace qv::api {

std::string extractServiceTarget(std::string_view message) {
  static constexpr std::array<std::string_view, 19> kKnownServices = {
      "nginx",   "postgres",  "postgresql", "redis",    "qbittorrent", "sonarr",       "radarr",
      "lidarr",  "prowlarr",  "plex",       "jellyfin", "emby",        "transmission", "deluge",
      "jackett", "wireguard", "tailscale",  "caddy",    "traefik"};
  return FirstServiceNamed(message, kKnownServices);
}

}  // namespace qv::api
