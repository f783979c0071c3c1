// Ranged, conditional content serving, worked out as a plan rather than written to a socket: from
// the request method and headers and the content's size, modification time, name and type, the
// status, the response headers and the byte ranges (with multipart/byteranges framing) to send.
// The rules are those of Go's http.ServeContent: If-Match, If-Unmodified-Since (412),
// If-None-Match, If-Modified-Since (304), If-Range, Range (206, 416) and HEAD. The checks
// themselves live beside this file: preconditions.h, byte_ranges.h, mime_types.h and
// http_date.h.
//
//   auto plan = PlanServeFile({.method = "GET", .header = lookup}, "/srv/a.bin");
//   if (!plan) return ReplyError(plan.error());
//   write plan->plan.status and plan->plan.headers; if (plan->plan.send_body) for each part:
//     write part.prefix, then part.length bytes of plan->file at part.start; then plan.trailer.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http_date.h"

namespace qv::http {

// HeaderLookup returns the first value of a request header field (name matched without regard
// to letter case), or "" when the request has none.
using HeaderLookup = std::function<std::string(std::string_view name)>;

// ServeRequest is the part of a request that serving depends on.
struct ServeRequest {
  std::string_view method;  // "GET", "HEAD", ...
  HeaderLookup header;      // may be empty: no headers
};

// ContentInfo describes what is served.
struct ContentInfo {
  std::string name;  // file name; its extension gives the type when content_type is empty
  int64_t size = 0;  // bytes
  std::optional<TimePoint> mod_time;  // unknown when empty; the Unix epoch also counts as unknown
  std::string content_type;           // "" means: by the name's extension, else sniffed from head
  std::string head;                   // the first bytes (up to 512), needed only for sniffing
  std::string etag;  // the representation's ETag as sent ("\"x\"" or "W/\"x\""), "" for none
};

// ServeOptions tune the plan.
struct ServeOptions {
  // More ranges than this in one Range header are ignored and the whole content is sent.
  int max_ranges = 100;
  // The multipart/byteranges boundary; empty means 60 random hexadecimal digits.
  std::string boundary = {};
};

// RangePart is one piece of the body: `prefix` (multipart framing; "" for a single range or a
// whole body), then `length` content bytes from offset `start`.
struct RangePart {
  int64_t start = 0;
  int64_t length = 0;
  std::string prefix;
};

// ServePlan is the answer to send.
struct ServePlan {
  int status = 200;                                          // 200, 206, 304, 412 or 416
  std::vector<std::pair<std::string, std::string>> headers;  // in order, to set on the response
  std::vector<RangePart> parts;  // the body's pieces in order (empty when there are no bytes)
  std::string trailer;           // sent after the parts: the closing multipart delimiter, or ""
  std::string error_body;        // the text body of a 416 answer ("" otherwise)
  bool send_body = true;         // false for HEAD and for 304 and 412
  int64_t content_length = 0;    // bytes of the body a GET gets: parts, framing and trailer, or
                                 // error_body

  // Header returns the value of the planned header `name` (letter case ignored), "" if none.
  std::string_view Header(std::string_view name) const;
};

// PlanServeContent decides the answer for `content`. Never fails: bad request headers give the
// statuses Go gives (an invalid Range yields 416 without Content-Range; a Range that overlaps
// nothing yields 416 with "Content-Range: bytes */<size>"). Deviation from Go: a range of zero
// length (bytes=-0, or any suffix range of empty content) counts as not overlapping, so no
// "206 bytes N-(N-1)/N" is ever planned.
ServePlan PlanServeContent(const ServeRequest& request, const ContentInfo& content,
                           const ServeOptions& options = {});

// FileServeError says why a file could not be planned.
struct FileServeError {
  enum class Kind {
    kNotFound,    // no such file (answer 404)
    kPermission,  // access refused (403)
    kNotRegular,  // a directory or other non-regular file
    kIo,          // other failures (500)
  };
  Kind kind;
  std::string message;
};

// FileHandle owns an open file descriptor (closed by the destructor). Move-only.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();
  int get() const { return fd_; }
  // release gives up ownership and returns the descriptor.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// FilePlan is a plan with the open file it reads from, so that the bytes sent are those of the
// file that was planned even if the path is replaced meanwhile.
struct FilePlan {
  ServePlan plan;
  FileHandle file;
};

// PlanServeFd plans serving the open regular file `fd` of `size` bytes. The first 512 bytes are
// read (with pread, so the descriptor's offset is kept) only when the type must be sniffed.
// kIo when that read fails. `fd` stays the caller's.
[[nodiscard]] std::expected<ServePlan, FileServeError> PlanServeFd(
    const ServeRequest& request, int fd, int64_t size, std::optional<TimePoint> mod_time,
    std::string_view name, std::string_view content_type = "", std::string_view etag = "",
    const ServeOptions& options = {});

// PlanServeFile opens `path` read-only, checks that it is a regular file, and plans serving it
// under its base name and modification time. Errors by kind as listed in FileServeError.
[[nodiscard]] std::expected<FilePlan, FileServeError> PlanServeFile(
    const ServeRequest& request, const std::filesystem::path& path,
    std::string_view content_type = "", const ServeOptions& options = {});

// RenderBody builds the whole body a plan describes from the whole content held in memory
// ("" when the plan sends no body). For small content and tests.
std::string RenderBody(const ServePlan& plan, std::string_view content);

// ReadBody is RenderBody reading the parts from `fd` with pread. kIo on a failed or short read.
[[nodiscard]] std::expected<std::string, FileServeError> ReadBody(const ServePlan& plan, int fd);

}  // namespace qv::http
