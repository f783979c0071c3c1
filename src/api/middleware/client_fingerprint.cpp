// The client fingerprint of a request.
#include "api/middleware/client_fingerprint.h"

#include <openssl/sha.h>

#include "base/text.h"

namespace qv::api {

// Reduces a client's address and user agent to one fixed-length digest. The request version feeds
// its two values through the text version, so a change in either gives another fingerprint; an
// absent header still hashes the address and "|".
std::string fingerprintOf(std::string_view client_ip, std::string_view user_agent) {
  std::string text;
  text.reserve(client_ip.size() + 1 + user_agent.size());
  text.append(client_ip).append("|").append(user_agent);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
}

std::string clientFingerprint(http::Context& c) {
  return fingerprintOf(c.ClientIP(), c.GetHeader("User-Agent"));
}

}  // namespace qv::api
