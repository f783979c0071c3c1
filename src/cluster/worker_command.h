// The one command a worker carries out for its master: restarting a service.
#pragma once

#include "cluster/node.h"

namespace qv::cluster {

// executeCommand carries out one command from the master. "restart_service" restarts the
// parameter "service" through pm2 when "managed_by" is "pm2" (falling back to systemd when that
// fails), else through systemd; the name goes to the service-control functions as one argv
// operand after their name check, never to a shell. Any other type is logged and ignored. No
// result goes back to the master. Blocks while the restart runs. In the other program a pm2
// restart that fails is not followed by systemd, and logs no warning.
void executeCommand(const PendingCommand& command);

}  // namespace qv::cluster
