// QuotaUploadGuard: the quota check in front of an upload handler, made before any of the
// body is read.
//
//   {kAdmin, "POST", "/fileshare/upload", MakeUploadFile(deps), {...}, RouteLimiter::kNone,
//    {QuotaUploadGuard(deps)}}
#pragma once

#include "api/deps.h"
#include "http/context.h"

namespace qv::api {

// QuotaUploadGuard checks the whole declared request length (multipart framing included)
// against the uploader's quota (services::QuotaService::HasQuotaHeadroom, which runs the usage
// script):
//   no declared length, or 0 (chunked bodies)      passes unchecked
//   no user id in the context                      401 {"error": "Unauthorized"}
//   the check fails (ERROR "quota upload guard check failed" with user_id, error)
//                                                  passes
//   usage + length past the quota, or a length past the int64 range
//                                                  507 {"error": "Upload exceeds the configured
//                                                  filesystem quota", "quota_bytes",
//                                                  "used_bytes", "available_bytes"}
//   otherwise                                      passes
http::HandlerFunc QuotaUploadGuard(const Deps& deps);

}  // namespace qv::api
