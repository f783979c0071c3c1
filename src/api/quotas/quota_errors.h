// The answers of failed quota and billing calls: the status and the envelope's code come from
// the error's kind; a failure of a script, its answer or the database (kind "failed") is
// judged by the words of its text, so that a script's own output can say what went wrong.
//
//   if (!record) return RespondQuotaError(c, record.error());
#pragma once

#include <string_view>

#include "http/context.h"
#include "services/quotas.h"

namespace qv::api {

// QuotaAnswer is a status with its envelope code.
struct QuotaAnswer {
  int status;
  std::string_view code;
};

// FailureAnswer judges the text of a failure, lower-cased. Status: "not found" or "no rows"
// 404, else "invalid" 400, else "secret" 503, else 500. Code: "not found" or "no rows"
// NOT_FOUND, else "invalid" BAD_REQUEST, else "quota" QUOTA_EXCEEDED, else INTERNAL_ERROR.
QuotaAnswer FailureAnswer(std::string_view message);

// RespondQuotaError writes the envelope of `error` with its text as the message: kNotFound
// 404 NOT_FOUND, kInvalid 400 BAD_REQUEST, kFailed by FailureAnswer.
void RespondQuotaError(http::Context& c, const services::QuotaError& error);

// RespondWithAnswer writes the envelope {"code", "message"} with `answer`.
void RespondWithAnswer(http::Context& c, QuotaAnswer answer, std::string_view message);

}  // namespace qv::api
