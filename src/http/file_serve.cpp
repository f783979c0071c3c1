// Serving plans: the answer to a request for some content, from its preconditions and ranges,
// with multipart/byteranges framing, and the body read back from memory or an open file.
#include "http/file_serve.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <random>

#include "base/text.h"
#include "http/byte_ranges.h"
#include "http/mime_types.h"
#include "http/preconditions.h"
#include "http/sniff.h"

namespace qv::http {
namespace {

// PlanServeContent turns a request and a description of the content into a status, headers and
// byte ranges without moving any content bytes. PlanServeFile opens and checks a path, then hands
// the descriptor to PlanServeFd, which reads the leading bytes if the type needs sniffing and
// passes everything on to PlanServeContent. RenderBody and ReadBody later turn such a plan into
// bytes, so they need the same content or descriptor it was made for. The error texts take their
// reason from errno, so they must be built before another call can change it.
std::string Errno(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// RandomBoundary is a multipart/byteranges boundary of 60 random hexadecimal digits.
std::string RandomBoundary() {
  std::array<unsigned char, 30> bytes{};
  std::size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on from `got`
  // until all 30 are there.
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // When getrandom fails, all the bytes are drawn anew from random_device, including those already
  // filled.
  if (got < bytes.size()) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  return base::HexEncode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void AddHeader(ServePlan& plan, std::string name, std::string value) {
  plan.headers.emplace_back(std::move(name), std::move(value));
}

void RemoveHeader(ServePlan& plan, std::string_view name) {
  std::erase_if(plan.headers, [&](const auto& h) { return base::EqualFold(h.first, name); });
}

void SetHeader(ServePlan& plan, std::string name, std::string value) {
  // Removing first drops duplicates in any letter case, and the new field goes to the end of the
  // list. `name` is still needed here, so it is moved only afterwards.
  RemoveHeader(plan, name);
  AddHeader(plan, std::move(name), std::move(value));
}

// NotModified turns `plan` into a 304: no representation metadata but the validators.
void NotModified(ServePlan& plan, const ContentInfo& content) {
  plan.status = 304;
  RemoveHeader(plan, "Content-Type");
  RemoveHeader(plan, "Content-Length");
  // With an ETag the client has a validator already. Without one, Last-Modified stays, as the 304
  // would otherwise carry none.
  if (!content.etag.empty()) RemoveHeader(plan, "Last-Modified");
  plan.send_body = false;
  plan.content_length = 0;
}

// Runs after Content-Type has been planned for the content, so SetHeader has to replace that type
// with the one of the error text. A HEAD request still gets error_body and its length filled in,
// but send_body is false.
void RangeNotSatisfiable(ServePlan& plan, const ServeRequest& request, bool no_overlap,
                         int64_t size) {
  plan.status = 416;
  plan.send_body = request.method != "HEAD";
  if (no_overlap) SetHeader(plan, "Content-Range", "bytes */" + std::to_string(size));
  plan.error_body = no_overlap ? "invalid range: failed to overlap\n" : "invalid range\n";
  SetHeader(plan, "Content-Type", "text/plain; charset=utf-8");
  SetHeader(plan, "X-Content-Type-Options", "nosniff");
  plan.content_length = static_cast<int64_t>(plan.error_body.size());
}

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // Without this test, assigning a handle to itself would close the descriptor it goes on holding.
  // The exchange leaves -1 in `other`, so its destructor closes nothing.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

// The view points into `headers` and is valid until that list is changed or the plan goes away.
// The first match wins.
std::string_view ServePlan::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (base::EqualFold(key, name)) return value;
  }
  return {};
}

ServePlan PlanServeContent(const ServeRequest& request, const ContentInfo& content,
                           const ServeOptions& options) {
  ServePlan plan;
  const int64_t size = std::max<int64_t>(content.size, 0);
  const bool get_or_head = request.method == "GET" || request.method == "HEAD";
  // Calling an empty std::function throws, so a request without a lookup is treated as having no
  // headers.
  auto header = [&](std::string_view name) {
    return request.header ? request.header(name) : std::string();
  };

  // The validators go in before the preconditions are checked, so that early 304 and 412 answers
  // carry them too. The dereference relies on IsZeroTime being true for an empty mod_time.
  if (!IsZeroTime(content.mod_time)) {
    AddHeader(plan, "Last-Modified", FormatHTTPDate(*content.mod_time));
  }
  if (!content.etag.empty()) AddHeader(plan, "ETag", content.etag);

  // Preconditions, in the order HTTP evaluates them.
  Precondition cond = CheckIfMatch(header("If-Match"), content.etag);
  // If-Unmodified-Since counts only when If-Match gave no verdict; a matching If-Match makes the
  // date irrelevant.
  if (cond == Precondition::kNone) {
    cond = CheckIfUnmodifiedSince(header("If-Unmodified-Since"), content.mod_time);
  }
  if (cond == Precondition::kFalse) {
    plan.status = 412;
    plan.send_body = false;
    return plan;
  }
  // A failed If-None-Match means the client already has this content: GET and HEAD get a 304,
  // other methods a 412. If-Modified-Since is looked at only for kNone, so a kTrue here overrides
  // the date.
  switch (CheckIfNoneMatch(header("If-None-Match"), content.etag)) {
    case Precondition::kFalse:
      if (get_or_head) {
        NotModified(plan, content);
      } else {
        plan.status = 412;
        plan.send_body = false;
      }
      return plan;
    case Precondition::kNone:
      if (get_or_head && CheckIfModifiedSince(header("If-Modified-Since"), content.mod_time) ==
                             Precondition::kFalse) {
        NotModified(plan, content);
        return plan;
      }
      break;
    case Precondition::kTrue:
      break;
  }
  std::string range_header = header("Range");
  // A failed If-Range means the client's partial copy is of another version, so the range is
  // dropped and the whole content is sent with 200 instead of a piece that would not fit.
  if (!range_header.empty() && get_or_head &&
      CheckIfRange(header("If-Range"), content.etag, content.mod_time) == Precondition::kFalse) {
    range_header.clear();
  }

  std::string type = content.content_type;
  if (type.empty()) type = TypeByExtension(ExtensionOf(content.name));
  if (type.empty()) type = DetectContentType(content.head);
  AddHeader(plan, "Content-Type", type);

  auto parsed = ParseRange(range_header, size);
  if (!parsed) {
    RangeNotSatisfiable(plan, request, parsed.error() == RangeError::kNoOverlap, size);
    return plan;
  }
  std::vector<ByteRange> ranges = std::move(*parsed);
  // More bytes asked for than the content holds (overlaps), or very many ranges: probably an
  // attack or a confused client. Send the whole content instead.
  int64_t sum = 0;
  // With the default of 100, a hundred ranges pass and 101 do not. For the sum, ranges 0-99 and
  // 0-0 of 100 bytes ask for 101 bytes, so both are dropped and the answer is a plain 200.
  bool over = static_cast<int64_t>(ranges.size()) > options.max_ranges;
  for (const ByteRange& r : ranges) {
    // After an overflow `sum` holds a wrapped value that could look small, so `over` records the
    // event.
    if (__builtin_add_overflow(sum, r.length, &sum)) over = true;
  }
  if (over || sum > size) ranges.clear();

  if (ranges.size() == 1) {
    plan.status = 206;
    AddHeader(plan, "Content-Range", ContentRange(ranges[0], size));
    plan.parts.push_back({ranges[0].start, ranges[0].length, ""});
    plan.content_length = ranges[0].length;
  } else if (ranges.size() > 1) {
    plan.status = 206;
    const std::string boundary = options.boundary.empty() ? RandomBoundary() : options.boundary;
    SetHeader(plan, "Content-Type", "multipart/byteranges; boundary=" + boundary);
    int64_t total = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      // The CRLF before a later delimiter ends the previous part's data; the first part has
      // nothing before it to end. With boundary "B" the opening line is 5 bytes for the first part
      // and 7 for the others.
      std::string prefix = (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
      prefix += "Content-Range: " + ContentRange(ranges[i], size) + "\r\n";
      prefix += "Content-Type: " + type + "\r\n\r\n";
      // The framing counts towards Content-Length, and the prefix must be measured before it is
      // moved into the part below.
      total += static_cast<int64_t>(prefix.size()) + ranges[i].length;
      plan.parts.push_back({ranges[i].start, ranges[i].length, std::move(prefix)});
    }
    plan.trailer = "\r\n--" + boundary + "--\r\n";
    plan.content_length = total + static_cast<int64_t>(plan.trailer.size());
  } else {
    // Empty content gets no part at all, and the answer is a 200 with length 0.
    if (size > 0) plan.parts.push_back({0, size, ""});
    plan.content_length = size;
  }
  AddHeader(plan, "Accept-Ranges", "bytes");
  // HEAD announces the same length as GET would; just the body is held back.
  AddHeader(plan, "Content-Length", std::to_string(plan.content_length));
  plan.send_body = request.method != "HEAD";
  return plan;
}

std::expected<ServePlan, FileServeError> PlanServeFd(
    const ServeRequest& request, int fd, int64_t size, std::optional<TimePoint> mod_time,
    std::string_view name, std::string_view content_type, std::string_view etag,
    const ServeOptions& options) {
  ContentInfo info;
  info.name = std::string(name);
  info.size = size;
  info.mod_time = mod_time;
  info.content_type = std::string(content_type);
  info.etag = std::string(etag);
  // The same order of type sources as in PlanServeContent, so the file is read just when `head`
  // will be sniffed there.
  if (info.content_type.empty() && TypeByExtension(ExtensionOf(info.name)).empty()) {
    std::string head(kSniffLen, '\0');
    std::size_t got = 0;
    while (got < head.size()) {
      const ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        return std::unexpected(
            FileServeError{FileServeError::Kind::kIo, Errno("reading file for its type")});
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    // A file shorter than the sniffing length leaves zero bytes at the end of the buffer; they are
    // cut off because they could make text look like binary data.
    head.resize(got);
    info.head = std::move(head);
  }
  return PlanServeContent(request, info, options);
}

std::expected<FilePlan, FileServeError> PlanServeFile(const ServeRequest& request,
                                                      const std::filesystem::path& path,
                                                      std::string_view content_type,
                                                      const ServeOptions& options) {
  using Kind = FileServeError::Kind;
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    // errno is kept while the kind is chosen and put back so that Errno describes the failed open.
    const int err = errno;
    const Kind kind = (err == ENOENT || err == ENOTDIR) ? Kind::kNotFound
                      : (err == EACCES || err == EPERM) ? Kind::kPermission
                                                        : Kind::kIo;
    errno = err;
    return std::unexpected(FileServeError{kind, Errno("opening " + path.string())});
  }
  struct stat st {};
  // Asking the descriptor instead of the path ties size and time to the very file that will be
  // read, even if the path is replaced in between.
  if (::fstat(file.get(), &st) != 0) {
    return std::unexpected(
        FileServeError{Kind::kIo, Errno("reading metadata of " + path.string())});
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        FileServeError{Kind::kNotRegular, path.string() + " is not a regular file"});
  }
  const TimePoint mod_time{std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
  // No ETag is given, so the modification time is the validator and Last-Modified stays in a 304.
  auto plan = PlanServeFd(request, file.get(), st.st_size, mod_time, path.filename().string(),
                          content_type, "", options);
  if (!plan) return std::unexpected(plan.error());
  return FilePlan{std::move(*plan), std::move(file)};
}

std::string RenderBody(const ServePlan& plan, std::string_view content) {
  if (!plan.send_body) return "";
  if (plan.status == 416) return plan.error_body;
  std::string out;
  for (const RangePart& part : plan.parts) {
    out += part.prefix;
    // substr throws when the start lies past the end, hence the test; a length reaching past the
    // end is cut to what is there.
    if (part.start < static_cast<int64_t>(content.size())) {
      out += content.substr(static_cast<std::size_t>(part.start),
                            static_cast<std::size_t>(part.length));
    }
  }
  out += plan.trailer;
  return out;
}

std::expected<std::string, FileServeError> ReadBody(const ServePlan& plan, int fd) {
  if (!plan.send_body) return "";
  if (plan.status == 416) return plan.error_body;
  std::string out;
  for (const RangePart& part : plan.parts) {
    out += part.prefix;
    // `at` marks where this part's data begins after the prefix, so pread can write straight into
    // the enlarged string.
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(part.length));
    int64_t got = 0;
    while (got < part.length) {
      const ssize_t n =
          ::pread(fd, out.data() + at + got, static_cast<std::size_t>(part.length - got),
                  static_cast<off_t>(part.start + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return std::unexpected(FileServeError{FileServeError::Kind::kIo, Errno("reading file")});
      // The end came before the planned length, for instance because the file was truncated after
      // planning. Going on would loop forever or leave zero bytes in the body.
      if (n == 0) {
        return std::unexpected(
            FileServeError{FileServeError::Kind::kIo, "file is shorter than planned"});
      }
      got += n;
    }
  }
  out += plan.trailer;
  return out;
}

}  // namespace qv::http
