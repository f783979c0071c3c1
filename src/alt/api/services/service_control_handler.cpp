// controlService of quorvelane-alt: a pm2 process is controlled through pm2 alone (its result
// is the answer, with no systemd attempt); everything else, docker containers too, through
// systemd.
#include "api/services/service_control_handler.h"

#include "api/services/service_control_request.h"
#include "services/service_control.h"

namespace qv::api {

void controlService(http::Context& c, db::Database* db) {
  const std::string name = c.Param("name");
  auto req = BindControlRequestOrReply(c);
  if (!req) return;
  const std::string target = req->Target(name);

  std::expected<void, services::ControlError> result =
      req->managed_by == "pm2" ? services::ControlPM2Service(target, req->action)
                               : services::ControlService(target, req->action);
  ReplyControlResult(c, db, name, *req, result);
}

}  // namespace qv::api
