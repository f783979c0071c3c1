// Captures QUORVELANE_MODE during static initialisation, before main runs.
#include "config/mode.h"

#include <cstdlib>
#include <string>

namespace qv::config {
namespace {

std::string ReadMode() {
  const char* v = std::getenv("QUORVELANE_MODE");
  return v ? std::string(v) : std::string();
}

const std::string& ModeValue() {
  static const std::string mode = ReadMode();
  return mode;
}

// Forces the read at start-up even if nothing asks before main loads .env.
[[maybe_unused]] const std::string& g_mode_at_start = ModeValue();

}  // namespace

std::string_view Mode() { return ModeValue(); }

bool IsReleaseMode() { return ModeValue() == "release"; }

}  // namespace qv::config
