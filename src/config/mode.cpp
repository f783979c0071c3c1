// Captures QUORVELANE_MODE during static initialisation, before main runs.
#include "config/mode.h"

#include <string>

#include "config/env.h"

namespace qv::config {
namespace {

const std::string& ModeValue() {
  static const std::string mode = Env("QUORVELANE_MODE");
  return mode;
}

// Forces the read at start-up even if nothing asks before main loads .env.
[[maybe_unused]] const std::string& g_mode_at_start = ModeValue();

}  // namespace

std::string_view Mode() { return ModeValue(); }

bool IsReleaseMode() { return ModeValue() == "release"; }

}  // namespace qv::config
