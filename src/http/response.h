// The framework's answer to one request, free of any socket: status, ordered
// headers and a body made of text pieces and file ranges (so large files are
// sent from disk, never loaded whole).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/headers.h"

namespace qv::http {

// BodyFile owns an open, read-only file descriptor that an answer reads its
// bytes from. Shared by the answers and plans that use it; closed with the
// last owner.
class BodyFile {
 public:
  // Open opens `path` for reading; the error text names the path and the
  // system's reason.
  [[nodiscard]] static std::expected<std::shared_ptr<BodyFile>, std::string> Open(
      const std::string& path);
  explicit BodyFile(int fd) : fd_(fd) {}
  ~BodyFile();
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// FileRange is `length` bytes of `file` starting at `offset`.
struct FileRange {
  std::shared_ptr<BodyFile> file;
  uint64_t offset = 0;
  uint64_t length = 0;
};

using BodySegment = std::variant<std::string, FileRange>;

struct Response {
  int status = 200;
  Headers headers;
  std::vector<BodySegment> body;
  // close asks that the connection be closed once this answer is sent.
  bool close = false;
  // upgraded is set when the request was taken over for a WebSocket; no
  // answer is written by the framework then (status is 101).
  bool upgraded = false;

  // BodySize is the sum of the segment lengths.
  uint64_t BodySize() const;
  // BodyText returns the whole body, reading file ranges from disk (meant for
  // tests and small answers; a read failure ends the text early).
  std::string BodyText() const;
};

// StatusText returns the standard reason phrase ("Not Found"), or "" for an
// unknown code.
std::string_view StatusText(int status);

// BodyAllowed is false for statuses that never carry a body (1xx, 204, 304).
bool BodyAllowed(int status);

}  // namespace qv::http
