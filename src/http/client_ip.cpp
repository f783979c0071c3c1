// Client address resolution from the peer and the forwarding headers.
#include "http/client_ip.h"

#include <boost/asio/ip/address.hpp>
#include <vector>

namespace qv::http {
namespace {

// The error_code overload of make_address reports bad text through ec instead of throwing, so text
// taken from a header can fail here without an exception.
std::optional<boost::asio::ip::address> ParseIP(std::string_view text) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return addr;
}

bool IsLoopback(const boost::asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  auto v6 = a.to_v6();
  // The IPv6 loopback test matches ::1 alone, so a mapped IPv4 address has to be unwrapped before
  // it is tested.
  if (v6.is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
  }
  return v6.is_loopback();
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// FromHeader applies the right-to-left rule to one header; nullopt when the
// header is absent, empty or holds an item that is not an IP address.
std::optional<std::string> FromHeader(std::optional<std::string_view> header) {
  if (!header || header->empty()) return std::nullopt;
  std::vector<std::string_view> items;
  std::string_view rest = *header;
  while (true) {
    size_t comma = rest.find(',');
    // The piece is stored before the comma test, so items is never empty and a trailing comma adds
    // an empty item. That item does not parse, and as the walk starts at the right, the whole
    // header then counts as absent.
    items.push_back(Trim(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  for (size_t i = items.size(); i-- > 0;) {
    auto ip = ParseIP(items[i]);
    if (!ip) return std::nullopt;
    // With the items a, b, loopback the walk skips the last and returns b. The i == 0 test lets
    // the left-most item win even when it is loopback.
    if (i == 0 || !IsLoopback(*ip)) return std::string(items[i]);
  }
  return std::nullopt;
}

}  // namespace

bool IsLoopbackIP(std::string_view ip) {
  auto a = ParseIP(ip);
  return a && IsLoopback(*a);
}

std::string ResolveClientIP(std::string_view peer_ip, std::optional<std::string_view> forwarded_for,
                            std::optional<std::string_view> real_ip) {
  if (!IsLoopbackIP(peer_ip)) return std::string(peer_ip);
  if (auto ip = FromHeader(forwarded_for)) return *ip;
  if (auto ip = FromHeader(real_ip)) return *ip;
  return std::string(peer_ip);
}

}  // namespace qv::http
