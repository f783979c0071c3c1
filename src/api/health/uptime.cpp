// The process start time and uptime.
#include "api/health/uptime.h"

namespace qv::api {

// Dynamic initialisation of this unit runs before main; nothing reads this during static
// initialisation of other units.
const std::chrono::steady_clock::time_point startTime = std::chrono::steady_clock::now();

base::Duration Uptime() {
  return std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - startTime);
}

}  // namespace qv::api
