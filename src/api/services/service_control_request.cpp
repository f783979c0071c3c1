// Reading a service control request, and answering and auditing its outcome.
#include "api/services/service_control_request.h"

#include <array>
#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "db/audit.h"
#include "db/database.h"
#include "db/users.h"
#include "http/json_bind.h"

namespace qv::api {

namespace {

constexpr std::array<http::FieldSpec, 3> kControlFields = {{
    {"action", http::JSONType::kString, true},
    {"managed_by", http::JSONType::kString, false},
    {"process", http::JSONType::kString, false},
}};

std::string StringMember(const nlohmann::ordered_json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// CallerName reads the caller's user name; "" when there is no database or no such user.
std::string CallerName(int64_t user_id) {
  db::Database* handle = db::DB();
  if (handle == nullptr) return "";
  auto name = db::UserStore(*handle).UsernameOf(user_id);
  if (!name || !name->has_value()) return "";
  return **name;
}

}  // namespace

std::string ControlRequest::Target(std::string_view name) const {
  return process.empty() ? std::string(name) : process;
}

bool IsAllowedControlAction(std::string_view action) {
  return action == "start" || action == "stop" || action == "restart";
}

std::optional<ControlRequest> BindControlRequestOrReply(http::Context& c) {
  auto body = c.ShouldBindJSON(kControlFields);
  if (!body) {
    // An oversized body has had its 413 answer already.
    if (!c.Written()) BadRequest(c, body.error().message);
    return std::nullopt;
  }
  ControlRequest req{StringMember(*body, "action"), StringMember(*body, "managed_by"),
                     StringMember(*body, "process")};
  if (!IsAllowedControlAction(req.action)) {
    BadRequest(c, "Invalid action. Allowed: start, stop, restart");
    return std::nullopt;
  }
  return req;
}

void ReplyControlResult(http::Context& c, std::string_view name, const ControlRequest& req,
                        const std::expected<void, services::ControlError>& result) {
  if (!result) {
    InternalError(c, "Failed to " + req.action + " service: " + result.error().message);
    return;
  }
  const int64_t user_id = c.GetInt64("user_id").value_or(0);
  db::RecordAudit(user_id, CallerName(user_id), "service_" + req.action, "service",
                  req.Target(name), req.managed_by, c.ClientIP(), c.GetHeader("User-Agent"));
  c.JSON(200, nlohmann::ordered_json{{"message", "Service control command executed successfully"},
                                     {"service", std::string(name)},
                                     {"action", req.action}});
}

}  // namespace qv::api
