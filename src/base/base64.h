// Base64url without padding (RFC 4648 section 5), as JSON Web Tokens write their segments.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::base {

// DecodeBase64URL reads unpadded base64url text; nullopt for any other character or a length
// no encoding gives (4n + 1).
std::optional<std::string> DecodeBase64URL(std::string_view in);

}  // namespace qv::base
