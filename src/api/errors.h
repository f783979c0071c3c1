// The responders of the error envelope: each writes the status and the
// APIError body; the caller returns right after (they do not abort a chain).
//
//   if (!body) return qv::api::BadRequest(c, body.error());
//   qv::api::RespondError(c, ErrorKind::kServiceUnavailable, "Cluster registry not initialised");
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "http/context.h"
#include "models/api_error.h"

namespace qv::api {

// ErrorKind names every error the API answers in the envelope. Each kind has one status and
// one code (KindInfo); handlers pick the kind and write the message for people.
enum class ErrorKind {
  kBadRequest,          // 400 BAD_REQUEST
  kValidation,          // 400 VALIDATION_ERROR
  kUnauthorized,        // 401 UNAUTHORIZED
  kSessionExpired,      // 401 SESSION_EXPIRED
  kSessionHijacked,     // 401 SESSION_HIJACKED
  kWSMissingTicket,     // 401 WS_MISSING_TICKET
  kWSInvalidTicket,     // 401 WS_INVALID_TICKET
  kForbidden,           // 403 FORBIDDEN
  kWSIPMismatch,        // 403 WS_IP_MISMATCH
  kNotFound,            // 404 NOT_FOUND
  kConflict,            // 409 CONFLICT
  kUnsatisfiableRange,  // 416 RANGE_NOT_SATISFIABLE
  kInternal,            // 500 INTERNAL_ERROR
  kServiceUnavailable,  // 503 SERVICE_UNAVAILABLE
  kBadGateway,          // 502 BAD_GATEWAY
  kGatewayTimeout,      // 504 GATEWAY_TIMEOUT
};

// KindInfo is the status and code of an error kind.
struct KindInfo {
  int status;
  std::string_view code;
};

// InfoOf returns the status and code of `kind`.
KindInfo InfoOf(ErrorKind kind);

// RespondError writes {"code", "message"} with the status and code of `kind`.
void RespondError(http::Context& c, ErrorKind kind, std::string_view message);

// RespondErrorWithDetails adds "details" after the message.
void RespondErrorWithDetails(http::Context& c, ErrorKind kind, std::string_view message,
                             const nlohmann::ordered_json& details);

// AbortWithError writes the envelope and stops the chain (for middleware).
void AbortWithError(http::Context& c, ErrorKind kind, std::string_view message);

// The common kinds, as short calls.
void BadRequest(http::Context& c, std::string_view message);     // kBadRequest
void Unauthorized(http::Context& c, std::string_view message);   // kUnauthorized
void Forbidden(http::Context& c, std::string_view message);      // kForbidden
void NotFoundError(http::Context& c, std::string_view message);  // kNotFound
void ConflictError(http::Context& c, std::string_view message);  // kConflict
void InternalError(http::Context& c, std::string_view message);  // kInternal

}  // namespace qv::api
