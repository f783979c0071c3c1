// Status and code of failed quota and billing calls.
#include "api/quotas/quota_errors.h"

#include <string>

#include "base/text.h"
#include "models/api_error.h"

namespace qv::api {

// Turns failures into a status and an error envelope. Errors of a known kind map directly; the
// rest are judged here by searching their lower-cased text. The caller's original text, not the
// lower-cased copy, becomes the message.
QuotaAnswer FailureAnswer(std::string_view message) {
  const std::string text = base::ToLower(message);
  auto has = [&](std::string_view word) { return text.find(word) != std::string::npos; };
  const bool missing = has("not found") || has("no rows");
  const bool invalid = has("invalid");
  const int status = missing ? 404 : invalid ? 400 : has("secret") ? 503 : 500;
  // Status and code are chosen separately: "Quota exceeded" gives 500 with QUOTA_EXCEEDED, "secret
  // not set" gives 503 with INTERNAL_ERROR, and "Invalid quota" gives 400 with BAD_REQUEST, since
  // "invalid" is tested before "quota".
  const std::string_view code = missing        ? "NOT_FOUND"
                                : invalid      ? "BAD_REQUEST"
                                : has("quota") ? "QUOTA_EXCEEDED"
                                               : "INTERNAL_ERROR";
  return {status, code};
}

void RespondWithAnswer(http::Context& c, QuotaAnswer answer, std::string_view message) {
  models::APIError e;
  e.Code = std::string(answer.code);
  e.Message = std::string(message);
  c.JSON(answer.status, e.ToJSON());
}

void RespondQuotaError(http::Context& c, const services::QuotaError& error) {
  switch (error.kind) {
    case services::QuotaErrorKind::kNotFound:
      return RespondWithAnswer(c, {404, "NOT_FOUND"}, error.message);
    case services::QuotaErrorKind::kInvalid:
      return RespondWithAnswer(c, {400, "BAD_REQUEST"}, error.message);
    case services::QuotaErrorKind::kFailed:
      break;
  }
  RespondWithAnswer(c, FailureAnswer(error.message), error.message);
}

}  // namespace qv::api
