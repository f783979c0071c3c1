// Reading the process environment: the only getenv call of the program.
#include "config/env.h"

#include <cstdlib>

namespace qv::config {

std::optional<std::string> LookupEnv(std::string_view key) {
  const char* v = std::getenv(std::string(key).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string Env(std::string_view key) { return LookupEnv(key).value_or(std::string()); }

std::string EnvOr(std::string_view key, std::string_view fallback) {
  std::string v = Env(key);
  return v.empty() ? std::string(fallback) : v;
}

}  // namespace qv::config
