// The responders of the error envelope: each writes the status and the
// APIError body; the caller returns right after (they do not abort a chain).
//
//   if (!body) return qv::api::BadRequest(c, body.error());
//   qv::api::RespondError(c, 503, "SERVICE_UNAVAILABLE", "Cluster registry not initialised");
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "http/context.h"
#include "models/api_error.h"

namespace qv::api {

// RespondError writes {"code": code, "message": message} with `status`.
void RespondError(http::Context& c, int status, std::string_view code, std::string_view message);

// RespondErrorWithDetails adds "details" after the message.
void RespondErrorWithDetails(http::Context& c, int status, std::string_view code,
                             std::string_view message, const nlohmann::ordered_json& details);

void BadRequest(http::Context& c, std::string_view message);     // 400 BAD_REQUEST
void Unauthorized(http::Context& c, std::string_view message);   // 401 UNAUTHORIZED
void Forbidden(http::Context& c, std::string_view message);      // 403 FORBIDDEN
void NotFoundError(http::Context& c, std::string_view message);  // 404 NOT_FOUND
void ConflictError(http::Context& c, std::string_view message);  // 409 CONFLICT
void InternalError(http::Context& c, std::string_view message);  // 500 INTERNAL_ERROR

// AbortWithError writes the envelope and stops the chain (for middleware's
// fixed envelopes).
void AbortWithError(http::Context& c, int status, std::string_view code, std::string_view message);

}  // namespace qv::api
