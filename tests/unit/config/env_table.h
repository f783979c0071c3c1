// A fixed table of environment variables for the configuration tests, in place of the process
// environment.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "config/config.h"

namespace qv::config::testing {

using Env = std::map<std::string, std::string>;

// From is a lookup over `env`: an absent key reads as "".
inline EnvLookup From(const Env& env) {
  return [env](std::string_view key) {
    auto it = env.find(std::string(key));
    return it == env.end() ? std::string() : it->second;
  };
}

}  // namespace qv::config::testing
