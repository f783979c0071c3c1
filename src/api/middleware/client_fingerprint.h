// The client fingerprint that binds a session token to the client that logged in.
#pragma once

#include <string>
#include <string_view>

#include "http/context.h"

namespace qv::api {

// fingerprintOf returns the lower-case hexadecimal SHA-256 digest (64 characters) of
// `client_ip` + "|" + `user_agent`.
std::string fingerprintOf(std::string_view client_ip, std::string_view user_agent);

// clientFingerprint is fingerprintOf the request's client address (Context::ClientIP) and its
// User-Agent header ("" when absent).
std::string clientFingerprint(http::Context& c);

}  // namespace qv::api
