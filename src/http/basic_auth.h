// HTTP Basic credentials from an Authorization header.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::http {

struct BasicCredentials {
  std::string user;
  std::string password;
};

// ParseBasicAuth reads "Basic base64(user:password)". The scheme compares
// without regard to case; the payload must be standard base64 with padding and
// hold a ":" (the first one splits; the password may contain more). nullopt
// for anything else.
std::optional<BasicCredentials> ParseBasicAuth(std::string_view authorization);

}  // namespace qv::http
