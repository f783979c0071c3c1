// The worker's command in quorvelane-alt: a pm2 service is restarted by pm2 alone, whatever the
// result; every other service through systemd.
#include "cluster/worker_command.h"

#include "logging/logger.h"
#include "services/service_control.h"

namespace qv::cluster {

void executeCommand(const PendingCommand& command) {
  const auto& log = logging::Default();
  log.Info("cluster client executing command",
           {{"command_id", command.ID}, {"type", command.Type}});
  if (command.Type != "restart_service") {
    log.Info("Cluster client: unknown command type", {{"type", command.Type}});
    return;
  }
  auto param = [&](const char* key) {
    auto it = command.Params.find(key);
    return it == command.Params.end() ? std::string() : it->second;
  };
  const std::string service = param("service");
  // Its own lines say how it went; nothing goes back to the master, and a failed pm2 restart
  // has no second try.
  if (param("managed_by") == "pm2") {
    (void)services::ControlPM2Service(service, "restart");
    return;
  }
  (void)services::ControlService(service, "restart");
}

}  // namespace qv::cluster
