// Reading a service control request, and answering and auditing its outcome.
#include "api/services/service_control_request.h"

#include <array>
#include <nlohmann/json.hpp>

#include "api/audit_event.h"
#include "api/bind.h"
#include "api/errors.h"
#include "api/services/service_control_handler.h"
#include "db/audit.h"
#include "http/json_bind.h"

namespace qv::api {

namespace {

// These helpers turn a control request into a checked value and its outcome into an answer. The
// handler binds first, stops if nothing comes back, runs the action on the target and passes the
// result on for the reply. Here a missing, null or non-string member reads as "".
std::string StringMember(const nlohmann::ordered_json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

std::string ControlRequest::Target(std::string_view name) const {
  return process.empty() ? std::string(name) : process;
}

// The match is exact, so "Start" and "" are refused. The accepted word later becomes part of the
// audit action, such as "service_stop".
bool IsAllowedControlAction(std::string_view action) {
  return action == "start" || action == "stop" || action == "restart";
}

ControlRequest ControlRequest::FromJSON(const nlohmann::ordered_json& body) {
  return {StringMember(body, "action"), StringMember(body, "managed_by"),
          StringMember(body, "process")};
}

std::optional<ControlRequest> BindControlRequestOrReply(http::Context& c) {
  auto bound = BindOrReply<ControlRequest>(c);
  if (!bound) return std::nullopt;
  ControlRequest req = std::move(*bound);
  // Binding checks the shape of the body, not the word itself, so this test must pass before a
  // request reaches a service manager.
  if (!IsAllowedControlAction(req.action)) {
    BadRequest(c, "Invalid action. Allowed: start, stop, restart");
    return std::nullopt;
  }
  return req;
}

void ReplyControlResult(http::Context& c, db::Database* db, std::string_view name,
                        const ControlRequest& req,
                        const std::expected<void, services::ControlError>& result) {
  if (!result) {
    InternalError(c, "Failed to " + req.action + " service: " + result.error().message);
    return;
  }
  // The audit row names the real target while the answer repeats the path's name: with name
  // "panel" and process "web-1", the row says "web-1" and the answer "panel".
  db::RecordAudit(db, AuditEventFrom(db, c, "service_" + req.action, "service", req.Target(name),
                                     req.managed_by));
  // A map on the wire: keys in ascending byte order.
  c.JSON(200, nlohmann::ordered_json{{"action", req.action},
                                     {"message", "Service control command executed successfully"},
                                     {"service", std::string(name)}});
}

http::HandlerFunc MakeControlService(const Deps& deps) {
  return [db = deps.db](http::Context& c) { controlService(c, db); };
}

}  // namespace qv::api
