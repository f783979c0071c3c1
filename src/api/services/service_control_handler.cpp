// controlService of this program: pm2 first when asked, systemd as the fallback. Kept alone in
// its translation unit because the other program replaces it.
#include "api/services/service_control_handler.h"

#include "api/services/service_control_request.h"
#include "logging/logger.h"
#include "services/service_control.h"

namespace qv::api {

void controlService(http::Context& c, db::Database* db) {
  const std::string name = c.Param("name");
  auto req = BindControlRequestOrReply(c);
  if (!req) return;
  const std::string target = req->Target(name);

  std::expected<void, services::ControlError> result;
  if (req->managed_by == "pm2") {
    result = services::ControlPM2Service(target, req->action);
    if (!result) {
      logging::Default().Warn(
          "PM2 control failed, falling back to systemd",
          {{"service", target}, {"action", req->action}, {"error", result.error().message}});
      result = services::ControlService(target, req->action);
    }
  } else {
    result = services::ControlService(target, req->action);
  }
  ReplyControlResult(c, db, name, *req, result);
}

}  // namespace qv::api
