// Incremental multipart/form-data parsing (RFC 7578 over the RFC 2046 multipart syntax): the
// boundary from a Content-Type value, a push parser fed the body in pieces of any size, and the
// resulting form of text values and files. File contents stay in memory within a budget and go to
// one private temporary file beyond it.
//
//   auto boundary = BoundaryFromContentType(content_type);
//   if (!boundary) return Reply400(boundary.error().message);
//   MultipartParser parser(*boundary, {.max_memory = 50 << 20, .max_body = limit});
//   for (chunk : body) if (auto st = parser.Feed(chunk); !st) return ...;
//   auto form = parser.Finish();
//   if (form) if (const FileHeader* f = form->File("file")) { auto r = f->Open(); ... }
//
// Design note: the parser keeps only the bytes it cannot yet classify (at most a delimiter's
// length of body bytes, or one part's header block); everything before them is handed to the
// current part at once, so memory use does not depend on how the body is split. File contents
// past the memory allowance go to the parse's SpillFile (multipart_storage.h), whose file is
// unlinked when the last FileHeader (or Form) referring to it is destroyed. Content-Type and
// Content-Disposition values are read by ParseMediaType (media_type.h). A parser is used by one
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/multipart_error.h"
#include "http/multipart_storage.h"

namespace qv::http {

// kMaxBoundaryLength is the longest boundary RFC 2046 allows.
inline constexpr std::size_t kMaxBoundaryLength = 70;

// BoundaryFromContentType reads the boundary parameter of a multipart/form-data Content-Type
// value, quoted or not ("multipart/form-data; boundary=abc" or boundary="a b:c"). Errors:
// kNotMultipart when the media type is another one or the value does not parse; kNoBoundary when
// the parameter is missing, empty, longer than 70 bytes, ends in a space or holds a byte outside
// the RFC 2046 boundary alphabet (letters, digits, space and '()+_,-./:=?).
[[nodiscard]] std::expected<std::string, MultipartError> BoundaryFromContentType(
    std::string_view content_type);

// PartHeaders are the header fields of one part in their order of arrival, names as sent.
class PartHeaders {
 public:
  // Add appends one field.
  void Add(std::string name, std::string value);
  // Get returns the first value of the field `name` (ASCII case-insensitive), "" when absent.
  std::string_view Get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// FileHeader describes one file part: a part whose Content-Disposition has a filename.
struct FileHeader {
  std::string filename;      // the base name of the sent filename (text after the last '/')
  std::string content_type;  // the part's Content-Type field, "" when absent
  PartHeaders headers;       // all of the part's header fields
  int64_t size = 0;          // content length in bytes

  // InMemory is true when the content is held in memory rather than in the temporary file.
  bool InMemory() const { return data != nullptr; }
  // TempPath is the temporary file holding the content (shared by the spilled parts of one
  // form, at offset temp_offset); empty when the content is in memory.
  std::filesystem::path TempPath() const { return temp ? temp->path() : std::filesystem::path(); }

  // Open gives a reader over the content. kIo when the temporary file cannot be opened.
  [[nodiscard]] std::expected<PartReader, MultipartError> Open() const;
  // ReadAll returns the whole content (use on parts known to be small). kIo on a read failure.
  [[nodiscard]] std::expected<std::string, MultipartError> ReadAll() const;

  std::shared_ptr<const std::string> data;  // in-memory content, or null
  std::shared_ptr<const TempFile> temp;     // temporary file, or null
  int64_t temp_offset = 0;                  // where the content starts in `temp`
};

// Form is a parsed multipart form: text values and files by field name, each list in the order
// of the parts. Parts without a form-data name are skipped.
struct Form {
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  std::map<std::string, std::vector<FileHeader>, std::less<>> files;

  // Value returns the first text value of `name`, or null.
  const std::string* Value(std::string_view name) const;
  // File returns the first file of `name`, or null.
  const FileHeader* File(std::string_view name) const;
};

// MultipartOptions are the parser's limits.
struct MultipartOptions {
  // max_memory bounds the file contents kept in memory; a file part that would take the total
  // past it goes to the temporary file. Text values, part headers and bookkeeping may use
  // max_memory plus 10 MiB in all; past that the parse fails with kMessageTooLarge.
  int64_t max_memory = int64_t{32} << 20;
  // max_body bounds the bytes fed in all, framing included; negative means no bound.
  int64_t max_body = -1;
  // temp_dir is where the temporary file is created; empty means temp_directory_path().
  std::filesystem::path temp_dir = {};
  // max_parts bounds the number of parts, skipped ones included.
  int max_parts = 1000;
};

// MultipartParser parses one multipart/form-data body given in pieces.
//
// Feed the body with any split, then call Finish once. After an error every call returns that
// same error and the partial form (with any temporary file) is released. The preamble before the
// first delimiter and the epilogue after the closing one are ignored. Line ends in delimiter
// lines and part headers must be CRLF; a part's content is everything between its header block
// and the CRLF that precedes the next delimiter, so CRLFs inside content are kept exactly.
class MultipartParser {
 public:
  // `boundary` as returned by BoundaryFromContentType.
  MultipartParser(std::string_view boundary, MultipartOptions options = {});
  ~MultipartParser();
  MultipartParser(const MultipartParser&) = delete;
  MultipartParser& operator=(const MultipartParser&) = delete;

  // Feed consumes the next piece of the body. Errors: kBodyTooLarge, kMalformed,
  // kMessageTooLarge, kIo; also kMalformed after Finish.
  [[nodiscard]] std::expected<void, MultipartError> Feed(std::string_view chunk);

  // Finish ends the body and hands over the form. kMissingClosingBoundary when the closing
  // delimiter was not seen; any earlier error again otherwise. Call once.
  [[nodiscard]] std::expected<Form, MultipartError> Finish();

  // Done is true once the closing delimiter has been seen.
  bool Done() const;

 private:
  enum class State { kPreamble, kHeaders, kBody, kEpilogue, kFailed, kFinished };
  struct Part;

  std::expected<void, MultipartError> Fail(MultipartErrorKind kind, std::string message);
  std::expected<void, MultipartError> Process();
  std::expected<void, MultipartError> StartPart(std::string_view header_block);
  std::expected<void, MultipartError> WritePart(std::string_view bytes);
  std::expected<void, MultipartError> EndPart();
  std::expected<void, MultipartError> Spill();

  std::string delimiter_;  // "\r\n--" + boundary
  MultipartOptions options_;
  State state_ = State::kPreamble;
  std::optional<MultipartError> error_;
  std::string buf_;  // bytes fed but not yet classified
  bool at_body_start_ = true;
  int64_t fed_ = 0;
  int parts_ = 0;
  int64_t file_memory_left_ = 0;
  int64_t memory_left_ = 0;
  std::unique_ptr<Part> part_;
  SpillFile spill_;
  Form form_;
};

// ParseMultipartForm parses a whole body held in memory: BoundaryFromContentType, then one Feed
// and Finish.
[[nodiscard]] std::expected<Form, MultipartError> ParseMultipartForm(std::string_view content_type,
                                                                     std::string_view body,
                                                                     MultipartOptions options = {});

}  // namespace qv::http
