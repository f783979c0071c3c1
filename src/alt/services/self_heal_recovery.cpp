// executeRecovery of quorvelane-alt: each manager restarts its own processes (systemctl, the
// pm2 found on PATH, docker); a manager it does not know is skipped, the queue row untouched.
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
    result = PM2Restart("pm2", process);
  } else if (manager == "docker") {
    result = DockerRestart(process);
  } else {
    HealLog().Warn("recovery skipped: unknown manager",
                   {{"service", display}, {"manager", manager}});
    return;
  }
  FinishRecovery(display, process, manager, action_id, result, sinks);
}

}  // namespace qv::services
