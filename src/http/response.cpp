// Response helpers: file handles, body size and text, reason phrases.
#include "http/response.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qv::http {

// Supplies the bytes and status facts an answer is sent with. Open turns a path into a shared
// BodyFile that owns the descriptor, and its O_CLOEXEC flag keeps that descriptor out of programs
// the process later executes. A FileRange holds such a shared file, so the descriptor stays open
// while a segment still refers to it. BodySize and BodyText walk the same segment list, one adding
// up declared lengths, the other fetching the bytes.
std::expected<std::shared_ptr<BodyFile>, std::string> BodyFile::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("open " + path + ": " + std::strerror(errno));
  return std::make_shared<BodyFile>(fd);
}

// Copying is deleted, so one object closes the descriptor once. A negative value handed to the
// public constructor is left alone.
BodyFile::~BodyFile() {
  if (fd_ >= 0) ::close(fd_);
}

// A file range counts with its declared length and the disk is not consulted, so a file that has
// shrunk still counts in full.
uint64_t Response::BodySize() const {
  uint64_t n = 0;
  for (const auto& seg : body) {
    if (const auto* s = std::get_if<std::string>(&seg)) {
      n += s->size();
    } else {
      n += std::get<FileRange>(seg).length;
    }
  }
  return n;
}

std::string Response::BodyText() const {
  std::string out;
  for (const auto& seg : body) {
    if (const auto* s = std::get_if<std::string>(&seg)) {
      out += *s;
      continue;
    }
    const auto& r = std::get<FileRange>(seg);
    uint64_t done = 0;
    char buf[65536];
    while (done < r.length) {
      // The minimum is taken in 64 bits before narrowing to size_t. A range of 70000 bytes at
      // offset 10 is read as 65536 bytes at 10, then 4464 bytes at 65546.
      size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, r.length - done));
      ssize_t got = ::pread(r.file->fd(), buf, want, static_cast<off_t>(r.offset + done));
      // End of file or an error drops the later segments too, so the text can be shorter than
      // BodySize.
      if (got <= 0) return out;
      out.append(buf, static_cast<size_t>(got));
      done += static_cast<uint64_t>(got);
    }
  }
  return out;
}

// The views point at string literals, so they stay valid for the life of the program. A code
// without a case, such as 418, gives an empty view.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    default:
      return "";
  }
}

bool BodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

}  // namespace qv::http
