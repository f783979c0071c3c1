// In-memory body source.
#include "http/body_source.h"

#include <algorithm>
#include <cstring>

namespace qv::http {

// Hands out an in-memory body piece by piece, advancing a position until nothing is left; the
// caller's text is only viewed and must outlive the source.
std::expected<size_t, std::string> StringBodySource::Read(char* buf, size_t n) {
  size_t left = data_.size() - pos_;
  if (left == 0) {
    if (truncated_) return std::unexpected("request body cut short");
    return 0;
  }
  size_t take = std::min(left, n);
  std::memcpy(buf, data_.data() + pos_, take);
  pos_ += take;
  return take;
}

}  // namespace qv::http
