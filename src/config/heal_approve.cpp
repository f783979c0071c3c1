// QV_HEAL_AUTO_APPROVE is captured during static initialisation, so a value that only a .env
// file supplies is never seen.
#include "config/heal_approve.h"

#include "base/text.h"
#include "config/env.h"

namespace qv::config {

bool ParseHealAutoApprove(const char* value) {
  return value != nullptr && base::ToLower(value) == "true";
}

namespace {

bool HealAutoApproveValue() {
  static const bool value = [] {
    const auto v = LookupEnv("QV_HEAL_AUTO_APPROVE");
    return ParseHealAutoApprove(v ? v->c_str() : nullptr);
  }();
  return value;
}

// Forces the read at start-up even if nothing asks before main loads .env.
[[maybe_unused]] const bool g_auto_approve_at_start = HealAutoApproveValue();

}  // namespace

bool HealAutoApprove() { return HealAutoApproveValue(); }

}  // namespace qv::config
