// The WebSocket origin rule.
#include "api/ws/origin.h"

#include <boost/url/parse.hpp>
#include <string>

#include "base/text.h"
#include "config/settings.h"
#include "logging/logger.h"

namespace qv::api {
namespace {

// OriginHost is the host[:port] of a URL as written, and its host name without port or
// brackets; nullopt when the text is not a URL.
struct OriginHost {
  // Kept as written, so later comparisons are byte for byte: letter case counts, and
  // "a.example:443" differs from "a.example".
  std::string host_port;
  std::string host_name;
};

// The parser also takes relative references, so "null" parses as a bare path: the result is set,
// but both fields stay empty. Only text that breaks the URL grammar gives nullopt.
std::optional<OriginHost> ParseOriginHost(std::string_view text) {
  auto url = boost::urls::parse_uri_reference(text);
  if (!url) return std::nullopt;
  OriginHost h;
  if (url->has_authority()) {
    h.host_port = std::string(url->encoded_host_and_port());
    h.host_name = std::string(url->encoded_host_address());
  }
  return h;
}

bool IsLocalName(std::string_view name) {
  return name == "localhost" || name == "127.0.0.1" || name == "::1";
}

}  // namespace

WSOriginVerdict EvaluateWebSocketOrigin(std::optional<std::string_view> origin,
                                        std::string_view host,
                                        std::string_view allowed_cors_origin) {
  if (!origin) return WSOriginVerdict::kAccept;
  auto parsed = ParseOriginHost(*origin);
  if (!parsed) return WSOriginVerdict::kRefuseMalformed;
  // Must come before the next test, where an empty host_port would equal an empty Host header.
  if (parsed->host_port.empty()) return WSOriginVerdict::kRefuseUnlisted;
  if (parsed->host_port == host) return WSOriginVerdict::kAccept;
  if (IsLocalName(parsed->host_name)) return WSOriginVerdict::kAccept;
  for (const std::string& raw : base::Split(allowed_cors_origin, ",")) {
    std::string_view part = base::TrimSpace(raw);
    if (part.empty()) continue;
    auto allowed = ParseOriginHost(part);
    if (!allowed || allowed->host_port.empty()) continue;
    if (allowed->host_port == parsed->host_port) return WSOriginVerdict::kAccept;
  }
  return WSOriginVerdict::kRefuseUnlisted;
}

bool checkWebSocketOrigin(const http::Context& c) {
  // The rule takes string views, so the setting and the host stay in locals that outlive the call.
  const std::string allowed = config::AllowedCORSOrigin();
  const auto origin = c.RequestHeader("Origin");
  const std::string host = c.Host();
  switch (EvaluateWebSocketOrigin(origin, host, allowed)) {
    case WSOriginVerdict::kAccept:
      return true;
    case WSOriginVerdict::kRefuseMalformed:
      return false;
    case WSOriginVerdict::kRefuseUnlisted:
      logging::Default().Warn(
          "WebSocket origin rejected",
          {{"origin", std::string(origin.value_or(""))}, {"request_host", host}});
      return false;
  }
  // Each verdict returns inside the switch; a value outside the enumerators ends here as a
  // refusal.
  return false;
}

http::WebSocketOptions WebSocketUpgrader() {
  return http::WebSocketOptions{.check_origin = checkWebSocketOrigin};
}

}  // namespace qv::api
