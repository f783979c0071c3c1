// Reading Range headers and writing Content-Range values.
#include "http/byte_ranges.h"

#include <algorithm>

#include "base/text.h"

namespace qv::http {
namespace {

// The blanks and line ends that surround ranges and their numbers.
constexpr std::string_view kBlanks = " \t\r\n";

}  // namespace

// Turns a Range header into start and length pairs that fit a content of `size` bytes, and formats
// such a pair for the answer. ParseRange walks the comma-separated list: bad syntax fails at once,
// while a well-formed range outside the content is dropped and becomes kNoOverlap only if no range
// remains. An empty header gives an empty list, and results keep the header's order without
// merging overlaps.
std::expected<std::vector<ByteRange>, RangeError> ParseRange(std::string_view s, int64_t size) {
  std::vector<ByteRange> out;
  if (s.empty()) return out;
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return std::unexpected(RangeError::kInvalid);
  s.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  while (true) {
    const auto comma = s.find(',');
    std::string_view ra = base::Trim(s.substr(0, comma), kBlanks);
    // Empty list elements are skipped, so "bytes=0-1,,3-4" gives two ranges.
    if (!ra.empty()) {
      const auto dash = ra.find('-');
      if (dash == std::string_view::npos) return std::unexpected(RangeError::kInvalid);
      const std::string_view start = base::Trim(ra.substr(0, dash), kBlanks);
      const std::string_view end = base::Trim(ra.substr(dash + 1), kBlanks);
      ByteRange r{};
      bool keep = true;
      if (start.empty()) {
        // A suffix: the last `end` bytes.
        if (end.empty() || end.front() == '-') return std::unexpected(RangeError::kInvalid);
        auto n = base::ParseInt(end);
        if (!n || *n < 0) return std::unexpected(RangeError::kInvalid);
        // With size 1000, "-200" gives start 800 and length 200, and "-2000" is cut to the whole
        // content.
        const int64_t len = std::min(*n, size);
        r = {size - len, len};
        if (len == 0) keep = false, no_overlap = true;
      } else {
        auto first = base::ParseInt(start);
        if (!first || *first < 0) return std::unexpected(RangeError::kInvalid);
        // The end is not looked at in this case, so a start past the content counts as no overlap
        // whatever follows the dash.
        if (*first >= size) {
          keep = false;
          no_overlap = true;
        } else {
          r.start = *first;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            auto last = base::ParseInt(end);
            if (!last || r.start > *last) return std::unexpected(RangeError::kInvalid);
            // The end is inclusive, hence the +1: with size 1000, "900-1999" is cut to 999 and
            // gives length 100.
            r.length = std::min(*last, size - 1) - r.start + 1;
          }
        }
      }
      if (keep) out.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (no_overlap && out.empty()) return std::unexpected(RangeError::kNoOverlap);
  return out;
}

// The header wants an inclusive last byte: start 800 and length 200 of 1000 give "bytes
// 800-999/1000". The length must be at least 1, which holds for the ranges ParseRange returns.
std::string ContentRange(const ByteRange& r, int64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

}  // namespace qv::http
