// The API package's fixed vocabulary and its start time.
#include "api/vocabulary.h"

namespace qv::api {

// Dynamic initialisation of this unit runs before main; nothing reads these during static
// initialisation of other units.
const std::chrono::steady_clock::time_point startTime = std::chrono::steady_clock::now();

base::Duration Uptime() {
  return std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - startTime);
}

const std::set<std::string, std::less<>> supportedAPIVersions = {"v1"};

const std::set<std::string, std::less<>> supportedOIDCScopes = {"openid", "profile", "email"};

}  // namespace qv::api
