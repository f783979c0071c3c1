// The worker's command, alone in its unit so that the second program can replace it.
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
  if (param("managed_by") == "pm2") {
    auto ok = services::ControlPM2Service(service, "restart");
    if (ok) return;
    log.Warn("PM2 restart failed, falling back to systemd",
             {{"service", service}, {"error", ok.error().message}});
  }
  // Its own lines say how it went; nothing goes back to the master.
  (void)services::ControlService(service, "restart");
}

}  // namespace qv::cluster
