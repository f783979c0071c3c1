// API version negotiation for the "/api" and "/api/v1" prefixes.
#include "api/middleware/api_version.h"

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace qv::api {

// Finds the version a legacy request asks for, refuses one outside this set, and marks accepted
// answers as deprecated. Both middlewares share setVersionHeaders and call it before Next, so
// later handlers can read the version from the context. Versions from request headers are
// normalised before the lookup, but the fallback is used as given and must already be spelled as
// in the set.
const std::set<std::string, std::less<>> supportedAPIVersions = {"v1"};

// The pattern is compiled on the first call and then shared; C++ makes that initialisation
// thread-safe.
const re2::RE2& vendorAcceptVersionPattern() {
  static const re2::RE2 pattern(R"(application/vnd\.quorvelane\.(v?\d+)\+json)");
  return pattern;
}

std::string normalizeAPIVersion(std::string_view raw) {
  std::string v = base::ToLower(base::TrimSpace(raw));
  constexpr std::string_view kPrefix = "version=";
  // The prefix goes before the quotes because they enclose only the value: version="1" becomes "1"
  // in quotes, then 1, then v1.
  if (v.starts_with(kPrefix)) v.erase(0, kPrefix.size());
  size_t first = v.find_first_not_of('"');
  // A text that is empty or only quotes counts as no version.
  if (first == std::string::npos) return "";
  size_t last = v.find_last_not_of('"');
  v = v.substr(first, last - first + 1);
  if (v.empty()) return v;
  if (v[0] >= '0' && v[0] <= '9') v.insert(0, "v");
  return v;
}

std::string apiVersionFromAcceptHeader(std::string_view header) {
  constexpr std::string_view kParam = "version=";
  // Items are tried in the order written; quality weights play no part.
  for (const std::string& raw_item : base::Split(header, ",")) {
    std::string item = base::ToLower(base::TrimSpace(raw_item));
    if (item.empty()) continue;
    std::string group;
    // The vendor type is tested before the parameters, so
    // application/vnd.quorvelane.2+json;version=1 gives "v2".
    if (re2::RE2::PartialMatch(item, vendorAcceptVersionPattern(), &group)) {
      return normalizeAPIVersion(group);
    }
    for (const std::string& raw_piece : base::Split(item, ";")) {
      std::string_view piece = base::TrimSpace(raw_piece);
      if (piece.starts_with(kParam)) return normalizeAPIVersion(piece.substr(kParam.size()));
    }
  }
  return "";
}

// The first non-empty source wins even if its version is unsupported, so a bad X-API-Version is
// refused and not hidden by a good Accept header.
std::string requestedAPIVersion(const http::Context& c, std::string_view fallback) {
  std::string v = normalizeAPIVersion(c.GetHeader("X-API-Version"));
  if (v.empty()) v = apiVersionFromAcceptHeader(c.GetHeader("Accept"));
  if (v.empty()) v = std::string(fallback);
  return v;
}

void setVersionHeaders(http::Context& c, std::string_view version) {
  c.Set("api_version", std::string(version));
  c.Header("X-API-Version", version);
  // The answer depends on both request headers, so caches must keep variants apart by them.
  c.AddHeader("Vary", "Accept");
  c.AddHeader("Vary", "X-API-Version");
}

std::string legacySuccessorPath(std::string_view path) {
  if (path == "/api" || path.size() < 5 || !path.starts_with("/api/")) return "/api/v1";
  // Dropping four characters removes "/api" and keeps the slash that follows.
  return "/api/v1" + std::string(path.substr(4));
}

http::HandlerFunc APIVersionMiddleware(std::string fallback) {
  return [fallback = std::move(fallback)](http::Context& c) {
    std::string version = requestedAPIVersion(c, fallback);
    if (!supportedAPIVersions.contains(version)) {
      // A bare map: its keys are written in ascending order.
      nlohmann::ordered_json supported = nlohmann::ordered_json::array();
      for (const auto& v : supportedAPIVersions) supported.push_back(v);
      // The refusal comes before setVersionHeaders, so this middleware adds no version or
      // deprecation headers to the 400.
      c.AbortWithStatusJSON(400, {{"error", "Unsupported API version"},
                                  {"requested_version", version},
                                  {"supported", std::move(supported)}});
      return;
    }
    setVersionHeaders(c, version);
    c.Header("Deprecation", "true");
    c.Header("Link", "<" + legacySuccessorPath(c.Path()) + ">; rel=\"successor-version\"");
    c.Next();
  };
}

http::HandlerFunc ForceAPIVersion(std::string version) {
  return [version = std::move(version)](http::Context& c) {
    setVersionHeaders(c, version);
    c.Next();
  };
}

}  // namespace qv::api
