// Host validation on the API prefixes: a request must name one of the allowed hosts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"

namespace qv::api {

// kPublicAPIHost is the product's public API host name, the first built-in allowed host.
inline constexpr std::string_view kPublicAPIHost = "api.quorvelane.io";

// AllowedHostSet builds the allowed-host set from the value of ALLOWED_HOSTS: empty gives the
// built-in hosts (kPublicAPIHost, "localhost:8080", "127.0.0.1:8080"); otherwise its items split
// at "," and trimmed of white space, an empty item kept as the empty host.
std::vector<std::string> AllowedHostSet(std::string_view allowed_hosts);

// HostValidationMiddleware reads ALLOWED_HOSTS once, now, and returns the middleware: when the
// set is not empty, a request whose Host header, exactly as sent (port included, case
// sensitive), is not in it gets 400 with an empty body and the chain stops.
http::HandlerFunc HostValidationMiddleware();

}  // namespace qv::api
