// The parts of the service control endpoint (POST /admin/services/:name/control) that every
// program shares: reading the request, and answering and auditing its outcome. The handler
// itself, which chooses the manager, lives in its own translation unit.
//
//   auto req = BindControlRequestOrReply(c);
//   if (!req) return;
//   auto result = qv::services::ControlService(req->Target(c.Param("name")), req->action);
//   ReplyControlResult(c, c.Param("name"), *req, result);
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/deps.h"
#include "http/context.h"
#include "http/json_bind.h"
#include "services/service_control.h"

namespace qv::db {
class Database;
}  // namespace qv::db

namespace qv::api {

// ControlRequest is the request body: {"action" (required), "managed_by", "process"}.
struct ControlRequest {
  static constexpr http::FieldSpec kFields[] = {
      {"action", http::JSONType::kString, true},
      {"managed_by", http::JSONType::kString, false},
      {"process", http::JSONType::kString, false},
  };
  // FromJSON reads the three members; an optional one given as null reads as "".
  static ControlRequest FromJSON(const nlohmann::ordered_json& body);

  std::string action;
  std::string managed_by;  // "pm2" selects the process manager; anything else systemd
  std::string process;     // replaces the path's name as the target when not empty

  // Target is `process` when it is not empty, else the path's `name`.
  std::string Target(std::string_view name) const;
};

// IsAllowedControlAction tells whether the endpoint accepts `action`: "start", "stop",
// "restart" (narrower than the service layer, which also allows "status").
bool IsAllowedControlAction(std::string_view action);

// BindControlRequestOrReply reads the body. On failure it has already answered 400
// BAD_REQUEST: with the binding error's text for a body that is not JSON or lacks "action",
// with "Invalid action. Allowed: start, stop, restart" for another action.
std::optional<ControlRequest> BindControlRequestOrReply(http::Context& c);

// ReplyControlResult answers a control attempt on the target of `req`. Failure: 500
// INTERNAL_ERROR "Failed to ACTION service: ERROR", not audited. Success: one audit row on `db`
// ("service_" + action, target type "service", the target, the managed_by as received, the
// caller's id and user name, address and User-Agent), then 200 {"message", "service" (the
// path's name), "action"}.
void ReplyControlResult(http::Context& c, db::Database* db, std::string_view name,
                        const ControlRequest& req,
                        const std::expected<void, services::ControlError>& result);

}  // namespace qv::api
