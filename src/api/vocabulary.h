// The API package's fixed vocabulary and its start time: filled once before the entry runs and
// only read afterwards.
#pragma once

#include <chrono>
#include <set>
#include <string>

#include "base/duration.h"

namespace qv::api {

// startTime is the moment the API package initialised, in effect the process start, on the
// monotonic clock (so a change of the wall clock never moves the uptime).
extern const std::chrono::steady_clock::time_point startTime;

// Uptime returns the time since startTime.
base::Duration Uptime();

// supportedAPIVersions is the set of API versions the server answers: {"v1"}.
extern const std::set<std::string, std::less<>> supportedAPIVersions;

// supportedOIDCScopes is the set of scopes the OpenID Connect provider grants.
extern const std::set<std::string, std::less<>> supportedOIDCScopes;

}  // namespace qv::api
