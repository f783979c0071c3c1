// The origins that the CORS layer admits: the manual list from
// ALLOWED_CORS_ORIGIN, or the discovered defaults (the local names, every
// non-loopback interface address and the host's public address).
//
//   auto origins = qv::config::discoverOrigins();
//   // {"http://localhost", "https://localhost", ..., "http://[2001:db8::5]", ...}
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::config {

// parseCORSOrigins splits an ALLOWED_CORS_ORIGIN value at "," and trims each
// item of white space. Empty items are kept (a stray comma gives one), so the
// CORS layer refuses them instead of the mistake passing unnoticed. An empty
// value gives an empty list.
std::vector<std::string> parseCORSOrigins(std::string_view value);

// OriginHost turns one interface address — "10.0.0.5", "10.0.0.5/24",
// "fe80::1%eth0/64" — into the host part of an origin: the address itself, or
// an IPv6 address in brackets without its zone. nullopt for loopback addresses
// (127.0.0.0/8, ::1, and IPv4-mapped loopback) and for text that is no address.
std::optional<std::string> OriginHost(std::string_view interface_address);

// PublicIPFromBody reads an IP-echo answer: the body trimmed of white space
// must be one IPv4 or IPv6 address; gives the origin host form (IPv6 in
// brackets). The error says why the body was refused (empty, or not an
// address); the body itself is never quoted.
[[nodiscard]] std::expected<std::string, std::string> PublicIPFromBody(std::string_view body);

// BuildOrigins gives the four local origins, then "http://" and "https://" for
// each usable address of `interface_addresses` and for `public_host` when set,
// without repeats, in that order.
std::vector<std::string> BuildOrigins(const std::vector<std::string>& interface_addresses,
                                      const std::optional<std::string>& public_host);

// ListInterfaceAddresses gives the IP address text of every address on every
// network interface (getifaddrs), loopback included; an empty list when the
// interfaces cannot be listed.
std::vector<std::string> ListInterfaceAddresses();

// FetchPublicIPBody asks the echo service at `url` with an HTTP GET (connect
// and total time-out `timeout`, redirects followed only to http and https, a
// body cap of 64 KiB) and gives the body whatever the status. The error is the
// transport error's text.
[[nodiscard]] std::expected<std::string, std::string> FetchPublicIPBody(
    const std::string& url, std::chrono::milliseconds timeout);

// DiscoverOptions holds the inputs of discoverOrigins; the defaults are the
// production ones.
struct DiscoverOptions {
  // Echo service address; empty means QV_PUBLIC_IP_URL, else
  // "https://api.ipify.org".
  std::string echo_url;
  std::chrono::milliseconds timeout{3000};
  // Interface lister; empty means ListInterfaceAddresses.
  std::function<std::vector<std::string>()> list_addresses;
};

// discoverOrigins builds the default CORS origins: the local ones, the
// interface addresses and the public address from the echo service. Logs WARN
// "could not detect public IP" with `error` when the echo fails or its answer
// is no address, INFO "detected public IP" with `ip` when it succeeds, and
// INFO "CORS origins configured" with `count`. Blocks for up to the time-out.
std::vector<std::string> discoverOrigins(const DiscoverOptions& options = {});

}  // namespace qv::config
