// Default CORS origins: interface addresses from getifaddrs, the public
// address from an IP-echo service over libcurl, and the pure rules that turn
// both into origin texts.
#include "config/origins.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "base/text.h"
#include "config/env.h"
#include "logging/logger.h"

namespace qv::config {
namespace {

// Works out which CORS origins to allow when the machine's own addresses are to be used.
// discoverOrigins collects the interface addresses, asks an IP-echo service for the public
// address, and hands both to BuildOrigins, which writes the http and https texts. ParseIP stands
// between input and output on both paths, so text that is not an IP address does not become an
// origin. A failed lookup only shortens the list: the localhost origins are there in every case.
// parseCORSOrigins stands apart and splits a list that is already written out.
constexpr size_t kMaxEchoBody = 64 * 1024;
constexpr const char* kDefaultEchoURL = "https://api.ipify.org";

// ParseIP reads a bare IPv4 or IPv6 address and gives its origin host form:
// dotted IPv4 (IPv4-mapped IPv6 included) or bracketed canonical IPv6, and
// whether it is a loopback address.
struct ParsedIP {
  std::string host;
  bool loopback = false;
};

std::optional<ParsedIP> ParseIP(std::string_view text) {
  // inet_pton needs a NUL-terminated text, which a string_view does not promise.
  std::string s(text);
  char buf[INET6_ADDRSTRLEN];
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    if (!::inet_ntop(AF_INET, &v4, buf, sizeof buf)) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(&v4.s_addr);
    return ParsedIP{buf, b[0] == 127};
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    in_addr mapped{};
    std::memcpy(&mapped, &v6.s6_addr[12], 4);
    if (!::inet_ntop(AF_INET, &mapped, buf, sizeof buf)) return std::nullopt;
    return ParsedIP{buf, v6.s6_addr[12] == 127};
  }
  if (!::inet_ntop(AF_INET6, &v6, buf, sizeof buf)) return std::nullopt;
  // The brackets keep the colons of the address apart from a port. Writing the address back
  // through inet_ntop gives one spelling per address (2001:DB8:0::1 becomes 2001:db8::1), which
  // the duplicate check in BuildOrigins depends on.
  return ParsedIP{"[" + std::string(buf) + "]", IN6_IS_ADDR_LOOPBACK(&v6) != 0};
}

struct EchoBody {
  std::string data;
  // Tells FetchPublicIPBody that the transfer was stopped by the size limit and not by some other
  // write failure.
  bool too_large = false;
};

// curl calls this once for each piece of the answer, with data that is not NUL-terminated; a
// return value other than the piece's size aborts the transfer.
size_t CollectBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* body = static_cast<EchoBody*>(user);
  size_t n = size * nmemb;
  // Tested before the append, so the buffer never grows past the limit; an answer of exactly 65536
  // bytes still passes.
  if (body->data.size() + n > kMaxEchoBody) {
    body->too_large = true;
    return 0;  // makes curl fail with a write error
  }
  body->data.append(data, n);
  return n;
}

}  // namespace

std::vector<std::string> parseCORSOrigins(std::string_view value) {
  std::vector<std::string> out;
  if (value.empty()) return out;
  // Items that are empty after trimming are kept, unlike in config.cpp's splitCSV: "a, ,b" gives
  // "a", "", "b".
  for (const auto& item : base::Split(value, ",")) out.emplace_back(base::TrimSpace(item));
  return out;
}

std::optional<std::string> OriginHost(std::string_view interface_address) {
  std::string_view ip = interface_address;
  if (auto slash = ip.find('/'); slash != std::string_view::npos) ip = ip.substr(0, slash);
  // A zone (fe80::1%eth0) names a local interface and cannot stand in an origin.
  if (auto pct = ip.find('%'); pct != std::string_view::npos) ip = ip.substr(0, pct);
  auto parsed = ParseIP(ip);
  // Loopback addresses are left out because BuildOrigins adds its own fixed localhost entries.
  if (!parsed || parsed->loopback) return std::nullopt;
  return parsed->host;
}

std::expected<std::string, std::string> PublicIPFromBody(std::string_view body) {
  auto trimmed = base::TrimSpace(body);
  if (trimmed.empty()) return std::unexpected("empty answer from the IP-echo service");
  auto parsed = ParseIP(trimmed);
  // This check also turns down an HTML error page, since FetchPublicIPBody returns the body
  // whatever the HTTP status was.
  if (!parsed) return std::unexpected("the IP-echo service answered with no IP address");
  return parsed->host;
}

std::vector<std::string> BuildOrigins(const std::vector<std::string>& interface_addresses,
                                      const std::optional<std::string>& public_host) {
  std::vector<std::string> origins;
  std::unordered_set<std::string> seen;
  // The set finds repeats while the vector keeps the order of first appearance. On a machine whose
  // public address is also an interface address, the pair is listed once, at the interface's
  // place.
  auto add = [&](const std::string& origin) {
    if (seen.insert(origin).second) origins.push_back(origin);
  };
  for (const char* local :
       {"http://localhost", "https://localhost", "http://127.0.0.1", "https://127.0.0.1"}) {
    add(local);
  }
  for (const auto& addr : interface_addresses) {
    if (auto host = OriginHost(addr)) {
      add("http://" + *host);
      add("https://" + *host);
    }
  }
  if (public_host) {
    add("http://" + *public_host);
    add("https://" + *public_host);
  }
  return origins;
}

std::vector<std::string> ListInterfaceAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // A failure looks the same as a machine without addresses: the list is empty and nothing is
  // logged.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // getifaddrs also lists interfaces that have no address, so this test must come before
    // sa_family is read.
    if (ifa->ifa_addr == nullptr) continue;
    char buf[INET6_ADDRSTRLEN];
    const void* src = nullptr;
    int family = ifa->ifa_addr->sa_family;
    if (family == AF_INET) {
      src = &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr;
    } else if (family == AF_INET6) {
      src = &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
    } else {
      // The list holds other families too, such as link-layer entries, for which neither of the
      // casts above would fit.
      continue;
    }
    // `src` points into the list, so the text has to be copied out before freeifaddrs releases it.
    // inet_ntop writes neither a prefix length nor a zone.
    if (::inet_ntop(family, src, buf, sizeof buf)) out.emplace_back(buf);
  }
  ::freeifaddrs(list);
  return out;
}

std::expected<std::string, std::string> FetchPublicIPBody(const std::string& url,
                                                          std::chrono::milliseconds timeout) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected("could not create an HTTP client");
  EchoBody body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // To curl a time limit of 0 means no overall limit, not an immediate end, so a zero `timeout`
  // can block for long.
  const long ms = static_cast<long>(timeout.count());
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // Keeps curl from using signals for its timeouts, which is not suitable in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "quorvelane/" QV_VERSION);
  // The URL can come from the environment and a redirect from the server, so both are held to
  // HTTP; the second option covers the redirects.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // Looked at first because curl itself reports only a general write error when CollectBody
    // stops the transfer.
    if (body.too_large) {
      // The number spells out kMaxEchoBody (64 * 1024 = 65536), so the two have to change
      // together.
      return std::unexpected("answer from the IP-echo service is larger than 65536 bytes");
    }
    // curl does not fill the buffer for every error. It starts zeroed, so an empty first byte
    // means that the general text for the code must serve.
    return std::unexpected(errbuf[0] != '\0' ? std::string(errbuf)
                                             : std::string(curl_easy_strerror(rc)));
  }
  return std::move(body.data);
}

std::vector<std::string> discoverOrigins(const DiscoverOptions& options) {
  const auto& log = logging::Default();
  std::vector<std::string> addresses =
      options.list_addresses ? options.list_addresses() : ListInterfaceAddresses();

  std::string url = options.echo_url;
  // The order is the option, then QV_PUBLIC_IP_URL, then the built-in service. The variable is
  // read at the time of the call, so a value from a .env file counts if it was loaded before.
  if (url.empty()) url = EnvOr("QV_PUBLIC_IP_URL", kDefaultEchoURL);
  std::optional<std::string> public_host;
  auto body = FetchPublicIPBody(url, options.timeout);
  // There are three outcomes: a failed request warns, a blank answer passes without a log line,
  // and other text goes through PublicIPFromBody. Only a valid address sets `public_host`.
  if (!body) {
    log.Warn("could not detect public IP", {{"error", body.error()}});
  } else if (!base::TrimSpace(*body).empty()) {
    auto host = PublicIPFromBody(*body);
    if (host) {
      public_host = *host;
      // Logs the service's own text, while `public_host` holds the origin form: 2001:db8::1 is
      // logged like that but stored as "[2001:db8::1]".
      log.Info("detected public IP", {{"ip", base::TrimSpace(*body)}});
    } else {
      log.Warn("could not detect public IP", {{"error", host.error()}});
    }
  }

  auto origins = BuildOrigins(addresses, public_host);
  log.Info("CORS origins configured", {{"count", origins.size()}});
  return origins;
}

}  // namespace qv::config
