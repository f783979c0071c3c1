// The self-heal worker's automatic-approval switch, QV_HEAL_AUTO_APPROVE, taken from the
// process environment at start-up.
#pragma once

namespace qv::config {

// ParseHealAutoApprove reads a QV_HEAL_AUTO_APPROVE value: true only for "true" in any letter
// case; null (unset), "", "1", "yes" and everything else are false.
bool ParseHealAutoApprove(const char* value);

// HealAutoApprove is QV_HEAL_AUTO_APPROVE as the process environment held it when the program
// started (read during static initialisation, before main loads any .env file); later changes
// of the environment are not seen.
bool HealAutoApprove();

}  // namespace qv::config
