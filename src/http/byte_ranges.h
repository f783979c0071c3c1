// Range requests: the byte ranges a Range header asks for, worked out against content of a
// known size, and the Content-Range value that describes one of them.
//
//   auto ranges = ParseRange("bytes=0-99,-10", size);
//   if (!ranges) answer 416;  // ranges.error() says whether the header was invalid or missed
//   for (const ByteRange& r : *ranges) send r.length bytes from r.start;
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qv::http {

// ByteRange is `length` bytes of the content from offset `start`.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// RangeError says why a Range header yields no ranges.
enum class RangeError {
  kInvalid,    // not "bytes=" followed by ranges that parse
  kNoOverlap,  // well formed, but no range overlaps the content
};

// ParseRange reads the Range header value `header` against content of `size` bytes: the
// ranges in the header's order, ends past the content clamped to it. Ranges that start at or
// past the end, and suffix ranges of zero length ("-0", or any suffix of empty content), are
// dropped; when that leaves none, kNoOverlap. An empty header, or "bytes=" with no ranges,
// gives no ranges and no error. Blanks around ranges and their numbers are allowed.
[[nodiscard]] std::expected<std::vector<ByteRange>, RangeError> ParseRange(std::string_view header,
                                                                           int64_t size);

// ContentRange gives the Content-Range value of `r` within content of `size` bytes:
// "bytes 0-99/1000".
std::string ContentRange(const ByteRange& r, int64_t size);

}  // namespace qv::http
