// The multipart/form-data push parser: delimiters, part header blocks, the memory allowance and
// the parts it hands to the form or to the spill file.
#include "http/multipart.h"

#include <algorithm>

#include "base/text.h"
#include "http/media_type.h"

namespace qv::http {
namespace {

// Allowance for text values, headers and bookkeeping beyond max_memory, and the per-entry
// overheads charged against it.
constexpr int64_t kValueAllowance = int64_t{10} << 20;
// Charged for each named part and again for each header field of a file part, so that many tiny
// entries also use up the allowance.
constexpr int64_t kMapEntryOverhead = 200;
constexpr int64_t kFileHeaderOverhead = 100;
// Bounds on what must be buffered before it can be classified.
constexpr std::size_t kMaxHeaderBlock = 16 << 10;
// Without this bound a run of blanks after a boundary would stay undecided, and buffered, for as
// long as the client kept sending them.
constexpr std::size_t kMaxBoundaryPadding = 256;

// The blanks and line ends trimmed from header values.
constexpr std::string_view kBlanks = " \t\r\n";

// A space is allowed inside a boundary; BoundaryFromContentType separately refuses one at the end.
bool IsBoundaryChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

// BaseName is the text after the last '/', trailing slashes dropped ("" stays "").
std::string BaseName(std::string_view name) {
  if (name.empty()) return "";
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  // Covers names made of slashes alone, which the loop has cut down to one. Otherwise "dir/sub/"
  // gives "sub". Backslashes do not separate, so "C:\dir\a.txt" stays whole.
  if (name == "/") return "/";
  const auto slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// What follows "--boundary" at a candidate delimiter.
enum class TailKind { kNeedMore, kNotDelimiter, kPart, kClose, kMalformed };
// `consumed` counts the bytes after the boundary that belong to the delimiter line; it stays 0
// unless the kind is kPart or kClose.
struct Tail {
  TailKind kind;
  std::size_t consumed = 0;
};

// ReadTail classifies the bytes after "--boundary": "--" closes the body; blanks then CRLF open
// a part; anything other than '-', blank or line-end means the text was content after all.
Tail ReadTail(std::string_view t) {
  if (t.empty()) return {TailKind::kNeedMore};
  const char c = t.front();
  if (c == '-') {
    // A lone '-' at the end of the input may still become the closing "--", so the decision waits
    // for the next byte.
    if (t.size() < 2) return {TailKind::kNeedMore};
    return t[1] == '-' ? Tail{TailKind::kClose, 2} : Tail{TailKind::kNotDelimiter};
  }
  if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return {TailKind::kNotDelimiter};
  std::size_t i = 0;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) {
    // The 257th blank is the one that fails.
    if (++i > kMaxBoundaryPadding) return {TailKind::kMalformed};
  }
  if (i == t.size()) return {TailKind::kNeedMore};
  if (t[i] != '\r') return {TailKind::kMalformed};
  // The LF may arrive with the next chunk; calling this malformed would make the outcome depend on
  // how the body was split.
  if (i + 1 == t.size()) return {TailKind::kNeedMore};
  if (t[i + 1] != '\n') return {TailKind::kMalformed};
  return {TailKind::kPart, i + 2};
}

// ParseHeaderBlock reads header lines, each ended by CRLF (the blank line excluded).
std::expected<PartHeaders, std::string> ParseHeaderBlock(std::string_view block) {
  PartHeaders headers;
  std::vector<std::pair<std::string, std::string>> fields;
  while (!block.empty()) {
    // Process passes the block with its last CRLF and without empty lines, so each line ends here
    // and line.front() below has a character to read.
    const auto end = block.find("\r\n");
    if (end == std::string_view::npos) return std::unexpected("header line without CRLF");
    const std::string_view line = block.substr(0, end);
    block.remove_prefix(end + 2);
    // The search above stops at the first CRLF pair, so a single CR or LF can still sit inside the
    // line.
    if (line.find_first_of("\r\n") != std::string_view::npos) {
      return std::unexpected("bare CR or LF in a header line");
    }
    if (line.front() == ' ' || line.front() == '\t') {
      // An obsolete folded continuation of the previous field.
      if (fields.empty()) return std::unexpected("continuation line before the first field");
      const std::string_view more = base::Trim(line, kBlanks);
      if (!more.empty()) {
        // A folded value is joined with one space: "a", CRLF, "  b" becomes "a b". No space is
        // added while the value is still empty.
        if (!fields.back().second.empty()) fields.back().second.push_back(' ');
        fields.back().second.append(more);
      }
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      return std::unexpected("header line without a colon");
    }
    const std::string_view name = line.substr(0, colon);
    // A blank is not a token character, so "Name : x" is refused rather than trimmed.
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) {
      return std::unexpected("invalid header field name");
    }
    fields.emplace_back(std::string(name),
                        std::string(base::Trim(line.substr(colon + 1), kBlanks)));
  }
  for (auto& [name, value] : fields) headers.Add(std::move(name), std::move(value));
  return headers;
}

}  // namespace

// ParseMediaType lowers the type and the parameter keys, so "Multipart/Form-Data; Boundary=aB" is
// accepted, while the boundary itself keeps its case as "aB".
std::expected<std::string, MultipartError> BoundaryFromContentType(std::string_view content_type) {
  auto mt = ParseMediaType(content_type);
  if (!mt || mt->type != "multipart/form-data") {
    return std::unexpected(MultipartError{MultipartErrorKind::kNotMultipart,
                                          "request Content-Type isn't multipart/form-data"});
  }
  auto it = mt->params.find("boundary");
  if (it == mt->params.end() || it->second.empty()) {
    return std::unexpected(
        MultipartError{MultipartErrorKind::kNoBoundary, "no multipart boundary in Content-Type"});
  }
  const std::string& b = it->second;
  if (b.size() > kMaxBoundaryLength) {
    return std::unexpected(MultipartError{MultipartErrorKind::kNoBoundary,
                                          "multipart boundary is longer than 70 bytes"});
  }
  // back() relies on the check for an empty boundary above.
  if (b.back() == ' ' || !std::all_of(b.begin(), b.end(), IsBoundaryChar)) {
    return std::unexpected(MultipartError{MultipartErrorKind::kNoBoundary,
                                          "multipart boundary has invalid characters"});
  }
  return b;
}

void PartHeaders::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

// The first of several fields with the same name wins, ignoring case. An empty result means either
// a missing field or an empty value, and the view points into this object.
std::string_view PartHeaders::Get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (base::EqualFold(key, name)) return value;
  }
  return {};
}

std::expected<PartReader, MultipartError> FileHeader::Open() const {
  if (data) return PartReader(data);
  // With neither memory nor a file behind it, the header opens as an empty part.
  if (!temp) return PartReader(std::make_shared<const std::string>());
  return OpenTempPart(temp, temp_offset, size);
}

std::expected<std::string, MultipartError> FileHeader::ReadAll() const {
  if (data) return *data;
  auto reader = Open();
  if (!reader) return std::unexpected(reader.error());
  std::string out(static_cast<std::size_t>(size), '\0');
  std::size_t at = 0;
  while (at < out.size()) {
    // One read may return less than was asked for, so the loop continues at the offset already
    // filled.
    auto n = reader->Read(std::span<char>(out.data() + at, out.size() - at));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    at += *n;
  }
  return out;
}

// nullptr means the name was not sent; a value sent empty gives a pointer to "". Of repeated
// values this is the first, and the pointer refers into the form.
const std::string* Form::Value(std::string_view name) const {
  auto it = values.find(name);
  return it == values.end() || it->second.empty() ? nullptr : &it->second.front();
}

const FileHeader* Form::File(std::string_view name) const {
  auto it = files.find(name);
  return it == files.end() || it->second.empty() ? nullptr : &it->second.front();
}

// The part being read: where its bytes go.
struct MultipartParser::Part {
  std::string name;
  std::optional<std::string> filename;  // set for file parts
  PartHeaders headers;
  // Set for parts without a usable name; their bytes are scanned for delimiters but not stored.
  bool skip = false;
  std::string data;      // content while in memory
  bool spilled = false;  // content goes to the temporary file
  // Where this part starts in the temporary file, which all spilled parts share.
  int64_t temp_offset = 0;
  // Counts content bytes wherever they are held, so it goes on growing after a spill.
  int64_t size = 0;
};

// The delimiter includes the CRLF before the dashes: boundary "abc" gives "\r\n--abc", 7 bytes.
// spill_ reads the options_ member, as the parameter has been moved from by then.
MultipartParser::MultipartParser(std::string_view boundary, MultipartOptions options)
    : delimiter_("\r\n--" + std::string(boundary)),
      options_(std::move(options)),
      spill_(options_.temp_dir) {
  // A negative max_memory counts as 0, which sends every non-empty file to the temporary file.
  // Text values keep their 10 MiB allowance even then.
  file_memory_left_ = std::max<int64_t>(options_.max_memory, 0);
  memory_left_ = file_memory_left_ + kValueAllowance;
}

// Defined here, where Part is a complete type, as destroying the pointer to it requires.
MultipartParser::~MultipartParser() = default;

// True once the closing boundary has been read, so a caller can tell that the form is complete
// before calling Finish.
bool MultipartParser::Done() const {
  return state_ == State::kEpilogue || (state_ == State::kFinished && !error_);
}

std::expected<void, MultipartError> MultipartParser::Fail(MultipartErrorKind kind,
                                                          std::string message) {
  // The error is kept so that later calls to Feed and Finish return it again instead of parsing
  // on.
  error_ = MultipartError{kind, std::move(message)};
  state_ = State::kFailed;
  // Release everything now: the temporary file is unlinked once nothing refers to it.
  part_.reset();
  form_ = Form{};
  buf_.clear();
  buf_.shrink_to_fit();
  spill_.Discard();
  return std::unexpected(*error_);
}

std::expected<void, MultipartError> MultipartParser::Feed(std::string_view chunk) {
  if (error_) return std::unexpected(*error_);
  if (state_ == State::kFinished) {
    return std::unexpected(
        MultipartError{MultipartErrorKind::kMalformed, "multipart: body fed after Finish"});
  }
  // Comparing with what is left avoids a sum that could overflow: with max_body 100 and 90 bytes
  // fed, a chunk of 11 is refused. A negative max_body switches the limit off.
  if (options_.max_body >= 0 && static_cast<int64_t>(chunk.size()) > options_.max_body - fed_) {
    return Fail(
        MultipartErrorKind::kBodyTooLarge,
        "multipart: request body is larger than " + std::to_string(options_.max_body) + " bytes");
  }
  fed_ += static_cast<int64_t>(chunk.size());
  // Bytes after the closing boundary are dropped, but have already been counted against max_body.
  if (state_ == State::kEpilogue) return {};
  buf_.append(chunk);
  return Process();
}

// Works through buf_ as far as its bytes can be decided. Each round moves pos forward, or breaks
// off to wait for more input, and the decided bytes are erased at the end. `rest` is a view into
// buf_, so the buffer must not change inside the loop.
std::expected<void, MultipartError> MultipartParser::Process() {
  const std::string_view dash = std::string_view(delimiter_).substr(2);  // "--boundary"
  std::size_t pos = 0;                                                   // first unclassified
  auto keep_from = [&](std::size_t from) { pos = from; };
  std::expected<void, MultipartError> result;

  while (result && state_ != State::kEpilogue) {
    const std::string_view rest = std::string_view(buf_).substr(pos);
    if (state_ == State::kPreamble || state_ == State::kBody) {
      // Find the next candidate delimiter: "--boundary" opening the body, else CRLF "--boundary".
      std::size_t at;
      std::size_t len = delimiter_.size();
      // The first delimiter may open the body without a CRLF before it, which the search for
      // delimiter_ would miss.
      if (state_ == State::kPreamble && at_body_start_ && pos == 0) {
        // So few bytes that still match may grow into the opening boundary. An empty buffer ends
        // here too.
        if (rest.size() < dash.size() && dash.starts_with(rest)) break;  // need more
        if (rest.starts_with(dash)) {
          at = 0;
          len = dash.size();
        } else {
          at_body_start_ = false;
          at = rest.find(delimiter_);
        }
      } else {
        at = rest.find(delimiter_);
      }
      if (at == std::string_view::npos) {
        // Everything but a possible partial delimiter at the end is classified.
        const std::size_t safe =
            rest.size() >= delimiter_.size() ? rest.size() - (delimiter_.size() - 1) : 0;
        // Up to one byte less than a full delimiter is held back, as it may be the start of one.
        // With a 7-byte delimiter and 100 bytes in hand, 94 are written and 6 stay.
        if (state_ == State::kBody) result = WritePart(rest.substr(0, safe));
        if (safe > 0) at_body_start_ = false;
        keep_from(pos + safe);
        break;
      }
      Tail tail = ReadTail(rest.substr(at + len));
      // In the preamble a line that only looks like a delimiter is skipped like any other.
      if (state_ == State::kPreamble && tail.kind == TailKind::kMalformed) {
        tail.kind = TailKind::kNotDelimiter;
      }
      if (tail.kind == TailKind::kNeedMore) {
        // Content before the candidate goes out now; the candidate stays in the buffer and is
        // found again at offset 0 with the next chunk.
        if (state_ == State::kBody) result = WritePart(rest.substr(0, at));
        // When the candidate is the very start of the body the flag must survive, or the next call
        // would look for a CRLF that is not there.
        if (at > 0) at_body_start_ = false;
        keep_from(pos + at);
        break;
      }
      if (tail.kind == TailKind::kNotDelimiter) {
        // Not a delimiter after all: its first byte is content (or preamble).
        if (state_ == State::kBody) result = WritePart(rest.substr(0, at + 1));
        at_body_start_ = false;
        // Moving on by one byte rather than past the whole match lets a real delimiter that begins
        // inside the rejected text still be found.
        keep_from(pos + at + 1);
        continue;
      }
      if (tail.kind == TailKind::kMalformed) {
        return Fail(MultipartErrorKind::kMalformed,
                    "multipart: malformed boundary line (expected CRLF or \"--\" after the "
                    "boundary)");
      }
      if (state_ == State::kBody) {
        // The CRLF before the dashes belongs to the delimiter, so it is not written as content.
        result = WritePart(rest.substr(0, at));
        if (result) result = EndPart();
      }
      at_body_start_ = false;
      // An opening "--abc" with CRLF moves pos by 0 + 5 + 2 = 7, to the first header byte.
      keep_from(pos + at + len + tail.consumed);
      if (tail.kind == TailKind::kClose) {
        state_ = State::kEpilogue;
      } else {
        // Skipped parts count as well. With max_parts 2 the third opening boundary fails, before
        // its headers are read.
        if (++parts_ > options_.max_parts) {
          return Fail(MultipartErrorKind::kMessageTooLarge,
                      "multipart: more than " + std::to_string(options_.max_parts) + " parts");
        }
        state_ = State::kHeaders;
      }
      continue;
    }
    // kHeaders: the header block ends at the first empty line.
    std::size_t block_end;  // bytes of header lines, CRLFs included
    std::size_t consumed;
    // A part without headers starts with its empty line. Searching for the double CRLF here would
    // run on into the content.
    if (rest.starts_with("\r\n")) {
      block_end = 0;
      consumed = 2;
    } else {
      const auto blank = rest.find("\r\n\r\n");
      const bool too_large = blank == std::string_view::npos ? rest.size() > kMaxHeaderBlock + 2
                                                             : blank + 2 > kMaxHeaderBlock;
      // A finished block may hold exactly 16384 bytes, line ends included. An unfinished one gets
      // two bytes more, since part of the blank line may already be in the buffer.
      if (too_large) {
        return Fail(MultipartErrorKind::kMessageTooLarge,
                    "multipart: part header block is larger than " +
                        std::to_string(kMaxHeaderBlock) + " bytes");
      }
      if (blank == std::string_view::npos) break;  // need more
      block_end = blank + 2;
      consumed = blank + 4;
    }
    result = StartPart(rest.substr(0, block_end));
    keep_from(pos + consumed);
    if (result) state_ = State::kBody;
  }
  if (!result) {
    // The helpers return errors without changing the parser's state, so the failure is recorded
    // and the memory released here.
    if (!error_) return Fail(result.error().kind, result.error().message);
    return result;
  }
  if (state_ == State::kEpilogue) {
    buf_.clear();
  } else {
    // What stays is undecided: a possible delimiter or an unfinished header block. The next Feed
    // appends to it.
    buf_.erase(0, pos);
  }
  return {};
}

std::expected<void, MultipartError> MultipartParser::StartPart(std::string_view header_block) {
  auto headers = ParseHeaderBlock(header_block);
  if (!headers) {
    return std::unexpected(MultipartError{MultipartErrorKind::kMalformed,
                                          "multipart: malformed part header: " + headers.error()});
  }
  part_ = std::make_unique<Part>();
  part_->headers = std::move(*headers);
  // A part counts only with a form-data disposition and a non-empty name.
  const auto disposition = ParseMediaType(part_->headers.Get("Content-Disposition"));
  std::string name;
  if (disposition && disposition->type == "form-data") {
    if (auto it = disposition->params.find("name"); it != disposition->params.end()) {
      name = it->second;
    }
  }
  // Such a part is no error: WritePart and EndPart pass over it and parsing goes on.
  if (name.empty()) {
    part_->skip = true;
    return {};
  }
  part_->name = std::move(name);
  // A name of 4 bytes costs 204.
  memory_left_ -= static_cast<int64_t>(part_->name.size()) + kMapEntryOverhead;
  // A non-empty name implies that disposition has a value. An empty filename leaves the part a
  // text value.
  if (auto it = disposition->params.find("filename");
      it != disposition->params.end() && !it->second.empty()) {
    part_->filename = BaseName(it->second);
    int64_t header_size = 400;
    for (const auto& [key, value] : part_->headers.fields()) {
      // A field "Content-Type: text/plain" adds 12 + 10 + 200 = 222.
      header_size += static_cast<int64_t>(key.size() + value.size()) + kMapEntryOverhead;
    }
    memory_left_ -= header_size + kMapEntryOverhead + kFileHeaderOverhead;
  }
  if (memory_left_ < 0) {
    return std::unexpected(
        MultipartError{MultipartErrorKind::kMessageTooLarge,
                       "multipart: form values and headers exceed the memory limit"});
  }
  return {};
}

std::expected<void, MultipartError> MultipartParser::WritePart(std::string_view bytes) {
  if (bytes.empty() || !part_ || part_->skip) return {};
  const auto n = static_cast<int64_t>(bytes.size());
  part_->size += n;
  // Text values stay in memory and do not spill, so going over the allowance is an error rather
  // than a move to disk.
  if (!part_->filename) {
    memory_left_ -= n;
    if (memory_left_ < 0) {
      return std::unexpected(MultipartError{MultipartErrorKind::kMessageTooLarge,
                                            "multipart: form values exceed the memory limit"});
    }
    part_->data.append(bytes);
    return {};
  }
  // size already includes these bytes, so the move comes before the limit is passed. With 1000
  // left and 900 held, a further 200 first sends the 900 to the file and then follows them.
  if (!part_->spilled && part_->size > file_memory_left_) {
    if (auto st = Spill(); !st) return st;
  }
  if (part_->spilled) return spill_.Append(bytes);
  part_->data.append(bytes);
  return {};
}

std::expected<void, MultipartError> MultipartParser::Spill() {
  part_->spilled = true;
  // Taken before the held bytes are appended. One part is open at a time, so its content lies in
  // one piece from this offset.
  part_->temp_offset = spill_.Size();
  std::string held = std::move(part_->data);
  // A moved-from string has no specified content, so it is emptied explicitly.
  part_->data = std::string();
  return spill_.Append(held);
}

std::expected<void, MultipartError> MultipartParser::EndPart() {
  // Taking the part out leaves part_ null, so it cannot be stored twice.
  std::unique_ptr<Part> part = std::move(part_);
  if (!part || part->skip) return {};
  if (!part->filename) {
    form_.values[part->name].push_back(std::move(part->data));
    return {};
  }
  FileHeader fh;
  fh.filename = std::move(*part->filename);
  // Copied before the next line moves the headers, because Get returns a view into them.
  fh.content_type = std::string(part->headers.Get("Content-Type"));
  fh.headers = std::move(part->headers);
  fh.size = part->size;
  if (part->spilled) {
    fh.temp = spill_.File();
    fh.temp_offset = part->temp_offset;
  } else {
    // Charged once the part is complete, and against both counters: a file kept in memory also
    // reduces what later text values may use. A spilled file costs neither.
    file_memory_left_ -= part->size;
    memory_left_ -= part->size;
    fh.data = std::make_shared<const std::string>(std::move(part->data));
  }
  form_.files[part->name].push_back(std::move(fh));
  return {};
}

std::expected<Form, MultipartError> MultipartParser::Finish() {
  if (error_) return std::unexpected(*error_);
  if (state_ == State::kFinished) {
    return std::unexpected(
        MultipartError{MultipartErrorKind::kMalformed, "multipart: Finish called twice"});
  }
  if (state_ != State::kEpilogue) {
    // Read before Fail overwrites the state, since the message depends on whether an opening
    // boundary was seen.
    const bool none = state_ == State::kPreamble;
    (void)Fail(MultipartErrorKind::kMissingClosingBoundary,
               none ? "multipart: no boundary found in the body"
                    : "multipart: body ended before the closing boundary");
    return std::unexpected(*error_);
  }
  // An error from closing the temporary file fails the whole form, so the caller does not receive
  // one with incomplete files.
  if (auto closed = spill_.Close(); !closed) {
    (void)Fail(closed.error().kind, closed.error().message);
    return std::unexpected(*error_);
  }
  state_ = State::kFinished;
  // The form is moved out, which is why a second Finish is refused above.
  return std::move(form_);
}

std::expected<Form, MultipartError> ParseMultipartForm(std::string_view content_type,
                                                       std::string_view body,
                                                       MultipartOptions options) {
  auto boundary = BoundaryFromContentType(content_type);
  if (!boundary) return std::unexpected(boundary.error());
  MultipartParser parser(*boundary, std::move(options));
  // The whole body goes in as one chunk. A body cut short passes here and is reported by Finish as
  // missing its closing boundary.
  if (auto st = parser.Feed(body); !st) return std::unexpected(st.error());
  return parser.Finish();
}

}  // namespace qv::http
