// The error envelope's responders.
#include "api/errors.h"

#include <string>

namespace qv::api {
namespace {

models::APIError Make(std::string_view code, std::string_view message) {
  models::APIError e;
  e.Code = std::string(code);
  e.Message = std::string(message);
  return e;
}

}  // namespace

void RespondError(http::Context& c, int status, std::string_view code, std::string_view message) {
  c.JSON(status, Make(code, message).ToJSON());
}

void RespondErrorWithDetails(http::Context& c, int status, std::string_view code,
                             std::string_view message, const nlohmann::ordered_json& details) {
  auto e = Make(code, message);
  e.Details = details;
  c.JSON(status, e.ToJSON());
}

void BadRequest(http::Context& c, std::string_view m) { RespondError(c, 400, "BAD_REQUEST", m); }
void Unauthorized(http::Context& c, std::string_view m) { RespondError(c, 401, "UNAUTHORIZED", m); }
void Forbidden(http::Context& c, std::string_view m) { RespondError(c, 403, "FORBIDDEN", m); }
void NotFoundError(http::Context& c, std::string_view m) { RespondError(c, 404, "NOT_FOUND", m); }
void ConflictError(http::Context& c, std::string_view m) { RespondError(c, 409, "CONFLICT", m); }
void InternalError(http::Context& c, std::string_view m) {
  RespondError(c, 500, "INTERNAL_ERROR", m);
}

void AbortWithError(http::Context& c, int status, std::string_view code, std::string_view message) {
  c.AbortWithStatusJSON(status, Make(code, message).ToJSON());
}

}  // namespace qv::api
