// Segment body serialisation.
#include "http/segment_body.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <variant>

namespace qv::http {
namespace {
// Feeds a response body to Beast one buffer at a time, so a large file never sits in memory whole.
// size gives the length from the declared segment lengths, and get must then deliver exactly that
// many bytes or fail. Between calls, index_ names the current segment and offset_ the progress
// inside a file range.
constexpr size_t kPiece = 64 * 1024;
}

std::uint64_t SegmentBody::size(const value_type& body) {
  std::uint64_t n = 0;
  for (const auto& seg : body) {
    if (const auto* s = std::get_if<std::string>(&seg)) {
      n += s->size();
    } else {
      n += std::get<FileRange>(seg).length;
    }
  }
  return n;
}

boost::optional<std::pair<SegmentBody::writer::const_buffers_type, bool>> SegmentBody::writer::get(
    boost::beast::error_code& ec) {
  ec = {};
  while (index_ < body_.size()) {
    const BodySegment& seg = body_[index_];
    if (const auto* s = std::get_if<std::string>(&seg)) {
      // The index moves on first, so the flag returned below tells whether further segments
      // follow. The buffer points into the body itself, which must outlive the writer.
      ++index_;
      if (s->empty()) continue;
      return {{boost::asio::const_buffer(s->data(), s->size()), index_ < body_.size()}};
    }
    const FileRange& r = std::get<FileRange>(seg);
    // A 100000-byte range goes out as 65536 and 34464 bytes when reads are full; the next call
    // lands here and moves on.
    if (offset_ >= r.length) {
      ++index_;
      offset_ = 0;
      continue;
    }
    // Allocated at the first file read, so a body of text alone does without it. Later reads
    // overwrite it, which works because Beast is done with a buffer before it calls get again.
    if (!buf_) buf_ = std::make_unique<char[]>(kPiece);
    size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, r.length - offset_));
    ssize_t got;
    do {
      got = ::pread(r.file->fd(), buf_.get(), want, static_cast<off_t>(r.offset + offset_));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      ec = boost::beast::error_code(errno, boost::system::system_category());
      return boost::none;
    }
    // End of file before the range is complete sets no errno, so EIO is supplied to make the write
    // fail.
    if (got == 0) {
      ec = boost::beast::error_code(EIO, boost::system::system_category());
      return boost::none;
    }
    offset_ += static_cast<uint64_t>(got);
    return {{boost::asio::const_buffer(buf_.get(), static_cast<size_t>(got)), true}};
  }
  return boost::none;
}

}  // namespace qv::http
