// API version negotiation for the two API prefixes: the legacy prefix "/api" reads the version
// a client asks for (the X-API-Version header, else a vendor media type or a "version="
// parameter in Accept) and announces its own deprecation; "/api/v1" fixes the version.
//
//   auto legacy = engine.Group("/api", {APIVersionMiddleware("v1")});
//   auto v1 = engine.Group("/api/v1", {ForceAPIVersion("v1")});
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "http/context.h"
#include "re2/re2.h"

namespace qv::api {

// supportedAPIVersions is the set of API versions the server answers: {"v1"}.
extern const std::set<std::string, std::less<>> supportedAPIVersions;

// vendorAcceptVersionPattern is "application/vnd\.quorvelane\.(v?\d+)\+json", searched (not
// anchored) in a lower-cased media range; its one group is the version.
const re2::RE2& vendorAcceptVersionPattern();

// normalizeAPIVersion trims white space, lower-cases, drops a leading "version=", trims double
// quotes at both ends and puts "v" before a text that starts with a digit: " Version=\"1\" "
// gives "v1", "V2" gives "v2", "beta" stays "beta", "" stays "".
std::string normalizeAPIVersion(std::string_view raw);

// apiVersionFromAcceptHeader returns the version named by the first Accept item that carries
// one (a vendor media type, or a "version=" parameter on any media type), normalised; "" when
// no item does. Blank items are skipped.
std::string apiVersionFromAcceptHeader(std::string_view header);

// requestedAPIVersion returns the normalised X-API-Version header, else the Accept header's
// version, else `fallback`.
std::string requestedAPIVersion(const http::Context& c, std::string_view fallback);

// setVersionHeaders stores `version` under the context key "api_version", sets the answer's
// X-API-Version and appends "Accept" and "X-API-Version" to Vary.
void setVersionHeaders(http::Context& c, std::string_view version);

// legacySuccessorPath maps a legacy path to its "/api/v1" successor: "/api/auth/session" gives
// "/api/v1/auth/session"; "/api", anything shorter than five characters and anything outside
// "/api/" give "/api/v1".
std::string legacySuccessorPath(std::string_view path);

// APIVersionMiddleware is the "/api" prefix middleware. A supported version sets the version
// headers, "Deprecation: true" and a Link to the successor path (rel="successor-version") and
// runs the chain; any other answers 400 {"error": "Unsupported API version",
// "requested_version": v, "supported": [...]} and stops the chain.
http::HandlerFunc APIVersionMiddleware(std::string fallback);

// ForceAPIVersion is the "/api/v1" prefix middleware: it sets the version headers for
// `version` without looking at the request's own and runs the chain.
http::HandlerFunc ForceAPIVersion(std::string version);

}  // namespace qv::api
