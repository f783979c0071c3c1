// Conditional request headers checked against what is served: If-Match and If-None-Match
// against its ETag, If-Unmodified-Since and If-Modified-Since against its modification time,
// and If-Range against either. Each check reads one header value and says whether the
// condition holds; which checks apply to a request, their order and the answer they lead to
// are the server's (see PlanServeContent).
//
//   if (CheckIfMatch(header("If-Match"), etag) == Precondition::kFalse) answer 412;
//
// Dates compare to the whole second, since HTTP dates carry no fraction.
#pragma once

#include <optional>
#include <string_view>

#include "http/http_date.h"

namespace qv::http {

// Precondition is the outcome of one check.
enum class Precondition {
  kNone,   // the header is absent or cannot be used (an unreadable date, no modification time)
  kTrue,   // the condition holds
  kFalse,  // the condition fails
};

// IsZeroTime tells whether a modification time is unknown: missing, or the Unix epoch.
bool IsZeroTime(const std::optional<TimePoint>& t);

// CheckIfMatch evaluates an If-Match value ("*" or a list of ETags) against `etag`, the
// representation's ETag as sent ("" for none), with strong comparison: kNone for an empty
// value, kTrue when "*" or an entry matches before the list stops parsing, else kFalse.
Precondition CheckIfMatch(std::string_view value, std::string_view etag);

// CheckIfNoneMatch evaluates an If-None-Match value with weak comparison: kNone for an empty
// value, kFalse when "*" or an entry matches (the request's condition fails), else kTrue.
Precondition CheckIfNoneMatch(std::string_view value, std::string_view etag);

// CheckIfUnmodifiedSince: kNone when the value is empty or not a date or the modification time
// is unknown (IsZeroTime); kTrue when the content is not newer than the date, else kFalse.
Precondition CheckIfUnmodifiedSince(std::string_view value,
                                    const std::optional<TimePoint>& mod_time);

// CheckIfModifiedSince: kNone as for CheckIfUnmodifiedSince; kTrue when the content is newer
// than the date, else kFalse (not modified). Meant for GET and HEAD only.
Precondition CheckIfModifiedSince(std::string_view value, const std::optional<TimePoint>& mod_time);

// CheckIfRange evaluates an If-Range value, an ETag (strong comparison) or a date (equal to the
// modification time to the second): kNone for an empty value, kTrue when the validator
// matches, kFalse otherwise, also when the modification time is missing or the value is
// neither form. Meant for GET and HEAD only.
Precondition CheckIfRange(std::string_view value, std::string_view etag,
                          const std::optional<TimePoint>& mod_time);

}  // namespace qv::http
