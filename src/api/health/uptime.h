// The process start time (taken before the entry runs) and the uptime derived from it, read by
// the health answer and the Prometheus exposition.
#pragma once

#include <chrono>

#include "base/duration.h"

namespace qv::api {

// startTime is the moment the API's units initialised, in effect the process start, on the
// monotonic clock (so a change of the wall clock never moves the uptime).
extern const std::chrono::steady_clock::time_point startTime;

// Uptime returns the time since startTime.
base::Duration Uptime();

}  // namespace qv::api
