// executeRecovery of this program: systemd units restart through `systemctl restart`, pm2
// processes through the pm2 binary when one is found; anything else falls back to systemd.
// Kept alone in its translation unit because the other program replaces it.
#include "services/self_heal_recovery.h"

#include "services/service_commands.h"
#include "services/service_control.h"

namespace qv::services {

void executeRecovery(const std::string& display, const std::string& process,
                     const std::string& manager, int64_t action_id, const HealSinks& sinks) {
  base::RunResult result;
  if (manager == "systemd") {
    result = SystemctlRestart(process);
  } else if (manager == "pm2") {
    const std::string pm2 = findPM2Binary();
    if (!pm2.empty()) {
      result = PM2Restart(pm2, process);
    } else {
      HealLog().Warn("pm2 binary not found, falling back to systemd", {{"service", display}});
      result = SystemctlRestart(process);
    }
  } else {
    HealLog().Warn("unknown manager, falling back to systemd",
                   {{"service", display}, {"manager", manager}});
    result = SystemctlRestart(process);
  }
  FinishRecovery(display, process, manager, action_id, result, sinks);
}

}  // namespace qv::services
