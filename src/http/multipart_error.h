// The failure of a multipart/form-data parse or of reading a parsed file part back: a kind a
// handler chooses its status by, and a message for people.
#pragma once

#include <string>

namespace qv::http {

// MultipartErrorKind says what went wrong, so that a handler can choose the status (for example
// 413 for kBodyTooLarge, 400 for the others, 500 for kIo).
enum class MultipartErrorKind {
  kNotMultipart,            // the Content-Type is not multipart/form-data
  kNoBoundary,              // the boundary parameter is missing, empty, too long or invalid
  kMalformed,               // a boundary line or a part's header block breaks the syntax
  kMissingClosingBoundary,  // the body ended before the closing delimiter
  kBodyTooLarge,            // more body bytes than MultipartOptions::max_body were fed
  kMessageTooLarge,         // text values past the memory allowance, too many parts, or an
                            // oversized part header block
  kIo,                      // the temporary file could not be created, written or read
};

// MultipartError is a failure kind with a message for people (never parsed).
struct MultipartError {
  MultipartErrorKind kind;
  std::string message;
};

}  // namespace qv::http
