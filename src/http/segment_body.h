// A Beast body type that writes a Response's segments: text pieces as they
// are, file ranges read from disk in 64 KiB pieces while the answer is sent.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "http/response.h"

namespace qv::http {

struct SegmentBody {
  using value_type = std::vector<BodySegment>;

  static std::uint64_t size(const value_type& body);

  // writer serialises the segments in order. A file that cannot be read, or
  // that has become shorter than its range, fails the write (the connection
  // is then closed, since the announced length cannot be kept).
  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body)
        : body_(body) {}

    void init(boost::beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec);

   private:
    const value_type& body_;
    size_t index_ = 0;
    uint64_t offset_ = 0;  // progress inside a file segment
    std::unique_ptr<char[]> buf_;
  };
};

}  // namespace qv::http
