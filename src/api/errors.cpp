// The error envelope's responders.
#include "api/errors.h"

#include <nlohmann/json.hpp>
#include <string>

namespace qv::api {
namespace {

// Turns an error kind and a message into one JSON answer: InfoOf maps the kind to its status and
// code, Make puts the code and message into an APIError, and a responder writes it. Make copies
// both views into strings, so the error does not depend on the caller's buffers. RespondError and
// its short forms leave the handler chain alone, while AbortWithError sends the same body and
// stops it.
models::APIError Make(std::string_view code, std::string_view message) {
  models::APIError e;
  e.Code = std::string(code);
  e.Message = std::string(message);
  return e;
}

}  // namespace

// The codes are string literals, so the view inside the returned KindInfo stays valid for the
// whole run. Leaving out a default case lets compiler switch warnings point at a kind added to the
// enum but not here.
KindInfo InfoOf(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kBadRequest:
      return {400, "BAD_REQUEST"};
    case ErrorKind::kValidation:
      return {400, "VALIDATION_ERROR"};
    case ErrorKind::kUnauthorized:
      return {401, "UNAUTHORIZED"};
    case ErrorKind::kSessionExpired:
      return {401, "SESSION_EXPIRED"};
    case ErrorKind::kSessionHijacked:
      return {401, "SESSION_HIJACKED"};
    case ErrorKind::kWSMissingTicket:
      return {401, "WS_MISSING_TICKET"};
    case ErrorKind::kWSInvalidTicket:
      return {401, "WS_INVALID_TICKET"};
    case ErrorKind::kForbidden:
      return {403, "FORBIDDEN"};
    case ErrorKind::kWSIPMismatch:
      return {403, "WS_IP_MISMATCH"};
    case ErrorKind::kNotFound:
      return {404, "NOT_FOUND"};
    case ErrorKind::kConflict:
      return {409, "CONFLICT"};
    case ErrorKind::kUnsatisfiableRange:
      return {416, "RANGE_NOT_SATISFIABLE"};
    case ErrorKind::kInternal:
      return {500, "INTERNAL_ERROR"};
    case ErrorKind::kServiceUnavailable:
      return {503, "SERVICE_UNAVAILABLE"};
    case ErrorKind::kBadGateway:
      return {502, "BAD_GATEWAY"};
    case ErrorKind::kGatewayTimeout:
      return {504, "GATEWAY_TIMEOUT"};
  }
  // Reached only by a value that is none of the listed kinds, such as a cast integer, which then
  // answers like kInternal.
  return {500, "INTERNAL_ERROR"};
}

void RespondError(http::Context& c, ErrorKind kind, std::string_view message) {
  const KindInfo info = InfoOf(kind);
  c.JSON(info.status, Make(info.code, message).ToJSON());
}

void RespondErrorWithDetails(http::Context& c, ErrorKind kind, std::string_view message,
                             const nlohmann::ordered_json& details) {
  const KindInfo info = InfoOf(kind);
  auto e = Make(info.code, message);
  // Set before ToJSON runs, since the body is built from the error's fields at that moment.
  e.Details = details;
  c.JSON(info.status, e.ToJSON());
}

void AbortWithError(http::Context& c, ErrorKind kind, std::string_view message) {
  const KindInfo info = InfoOf(kind);
  c.AbortWithStatusJSON(info.status, Make(info.code, message).ToJSON());
}

void BadRequest(http::Context& c, std::string_view m) {
  RespondError(c, ErrorKind::kBadRequest, m);
}
void Unauthorized(http::Context& c, std::string_view m) {
  RespondError(c, ErrorKind::kUnauthorized, m);
}
void Forbidden(http::Context& c, std::string_view m) { RespondError(c, ErrorKind::kForbidden, m); }
void NotFoundError(http::Context& c, std::string_view m) {
  RespondError(c, ErrorKind::kNotFound, m);
}
void ConflictError(http::Context& c, std::string_view m) {
  RespondError(c, ErrorKind::kConflict, m);
}
void InternalError(http::Context& c, std::string_view m) {
  RespondError(c, ErrorKind::kInternal, m);
}

}  // namespace qv::api
