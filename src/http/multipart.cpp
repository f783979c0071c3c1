// The multipart/form-data push parser, media-type parameter parsing for Content-Type and
// Content-Disposition, and the readers over parsed file parts.
#include "http/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/text.h"
#include "http/url.h"

namespace qv::http {
namespace {

// Allowance for text values, headers and bookkeeping beyond max_memory, and the per-entry
// overheads charged against it.
constexpr int64_t kValueAllowance = int64_t{10} << 20;
constexpr int64_t kMapEntryOverhead = 200;
constexpr int64_t kFileHeaderOverhead = 100;
// Bounds on what must be buffered before it can be classified.
constexpr std::size_t kMaxHeaderBlock = 16 << 10;
constexpr std::size_t kMaxBoundaryPadding = 256;

// The blanks and line ends trimmed from header values; parameters skip blanks only.
constexpr std::string_view kBlanks = " \t\r\n";
constexpr std::string_view kParamBlanks = " \t";

bool IsTSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !IsTSpecial(c);
}

// ConsumeToken splits a leading token off `v`.
std::pair<std::string_view, std::string_view> ConsumeToken(std::string_view v) {
  std::size_t i = 0;
  while (i < v.size() && IsTokenChar(v[i])) ++i;
  return {v.substr(0, i), v.substr(i)};
}

// ConsumeValue splits a leading token or quoted string off `v`; nullopt when a quoted string is
// unterminated or holds CR/LF. A backslash escapes only a tspecial, so that unescaped Windows
// paths ("C:\dir\a.txt") keep their backslashes.
std::optional<std::pair<std::string, std::string_view>> ConsumeValue(std::string_view v) {
  if (v.empty()) return std::nullopt;
  if (v.front() != '"') {
    auto [token, rest] = ConsumeToken(v);
    if (token.empty()) return std::nullopt;
    return std::make_pair(std::string(token), rest);
  }
  std::string out;
  for (std::size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '"') return std::make_pair(out, v.substr(i + 1));
    if (c == '\\' && i + 1 < v.size() && IsTSpecial(v[i + 1])) {
      out.push_back(v[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  return std::nullopt;
}

// DecodeExtValue decodes an RFC 2231/5987 value: charset'language'percent-encoded text. Only
// UTF-8 and US-ASCII are understood.
std::optional<std::string> DecodeExtValue(std::string_view v) {
  const auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  const auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  const std::string charset = base::ToLower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  return PercentDecode(v.substr(q2 + 1), /*plus_is_space=*/false);
}

struct MediaType {
  std::string type;                           // lower case
  std::map<std::string, std::string> params;  // keys lower case
};

// ParseMediaType reads "type/subtype; key=value; ..." or "disposition; key=value; ...".
// A key given twice, a parameter without a value or a stray character fails the whole value;
// "key*" (RFC 2231) values take precedence over plain ones.
std::optional<MediaType> ParseMediaType(std::string_view v) {
  MediaType mt;
  const auto semi = v.find(';');
  const std::string_view type = base::Trim(v.substr(0, semi), kBlanks);
  auto [major, after] = ConsumeToken(type);
  if (major.empty()) return std::nullopt;
  if (!after.empty()) {
    if (after.front() != '/') return std::nullopt;
    auto [minor, rest] = ConsumeToken(after.substr(1));
    if (minor.empty() || !rest.empty()) return std::nullopt;
  }
  mt.type = base::ToLower(type);
  std::map<std::string, std::string> ext;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
  while (true) {
    rest = base::TrimLeft(rest, kParamBlanks);
    if (rest.empty()) break;
    if (rest.front() != ';') return std::nullopt;
    std::string_view p = base::TrimLeft(rest.substr(1), kParamBlanks);
    if (base::Trim(p, kBlanks).empty()) break;  // a trailing semicolon
    auto [key, after_key] = ConsumeToken(p);
    if (key.empty()) return std::nullopt;
    after_key = base::TrimLeft(after_key, kParamBlanks);
    if (after_key.empty() || after_key.front() != '=') return std::nullopt;
    auto value = ConsumeValue(base::TrimLeft(after_key.substr(1), kParamBlanks));
    if (!value) return std::nullopt;
    const std::string lkey = base::ToLower(key);
    auto& target = lkey.ends_with('*') ? ext : mt.params;
    if (target.contains(lkey)) return std::nullopt;
    target.emplace(lkey, std::move(value->first));
    rest = value->second;
  }
  for (auto& [key, value] : ext) {
    if (auto decoded = DecodeExtValue(value)) mt.params[key.substr(0, key.size() - 1)] = *decoded;
  }
  return mt;
}

bool IsBoundaryChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

// BaseName is the text after the last '/', trailing slashes dropped ("" stays "").
std::string BaseName(std::string_view name) {
  if (name.empty()) return "";
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (name == "/") return "/";
  const auto slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// What follows "--boundary" at a candidate delimiter.
enum class TailKind { kNeedMore, kNotDelimiter, kPart, kClose, kMalformed };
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
    if (t.size() < 2) return {TailKind::kNeedMore};
    return t[1] == '-' ? Tail{TailKind::kClose, 2} : Tail{TailKind::kNotDelimiter};
  }
  if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return {TailKind::kNotDelimiter};
  std::size_t i = 0;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) {
    if (++i > kMaxBoundaryPadding) return {TailKind::kMalformed};
  }
  if (i == t.size()) return {TailKind::kNeedMore};
  if (t[i] != '\r') return {TailKind::kMalformed};
  if (i + 1 == t.size()) return {TailKind::kNeedMore};
  if (t[i + 1] != '\n') return {TailKind::kMalformed};
  return {TailKind::kPart, i + 2};
}

// ParseHeaderBlock reads header lines, each ended by CRLF (the blank line excluded).
std::expected<PartHeaders, std::string> ParseHeaderBlock(std::string_view block) {
  PartHeaders headers;
  std::vector<std::pair<std::string, std::string>> fields;
  while (!block.empty()) {
    const auto end = block.find("\r\n");
    if (end == std::string_view::npos) return std::unexpected("header line without CRLF");
    const std::string_view line = block.substr(0, end);
    block.remove_prefix(end + 2);
    if (line.find_first_of("\r\n") != std::string_view::npos) {
      return std::unexpected("bare CR or LF in a header line");
    }
    if (line.front() == ' ' || line.front() == '\t') {
      // An obsolete folded continuation of the previous field.
      if (fields.empty()) return std::unexpected("continuation line before the first field");
      const std::string_view more = base::Trim(line, kBlanks);
      if (!more.empty()) {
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
  if (b.back() == ' ' || !std::all_of(b.begin(), b.end(), IsBoundaryChar)) {
    return std::unexpected(MultipartError{MultipartErrorKind::kNoBoundary,
                                          "multipart boundary has invalid characters"});
  }
  return b;
}

void PartHeaders::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

std::string_view PartHeaders::Get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (base::EqualFold(key, name)) return value;
  }
  return {};
}

TempFile::~TempFile() {
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

PartReader::PartReader(std::shared_ptr<const std::string> data)
    : data_(std::move(data)), size_(static_cast<int64_t>(data_->size())) {}

PartReader::PartReader(int fd, std::shared_ptr<const TempFile> file, int64_t offset, int64_t size)
    : fd_(fd), file_(std::move(file)), offset_(offset), size_(size) {}

PartReader::PartReader(PartReader&& other) noexcept
    : data_(std::move(other.data_)),
      fd_(std::exchange(other.fd_, -1)),
      file_(std::move(other.file_)),
      offset_(other.offset_),
      size_(other.size_),
      pos_(other.pos_) {}

PartReader& PartReader::operator=(PartReader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    data_ = std::move(other.data_);
    fd_ = std::exchange(other.fd_, -1);
    file_ = std::move(other.file_);
    offset_ = other.offset_;
    size_ = other.size_;
    pos_ = other.pos_;
  }
  return *this;
}

PartReader::~PartReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, MultipartError> PartReader::Read(std::span<char> buf) {
  const std::size_t want =
      static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size_ - pos_));
  if (want == 0) return 0;
  if (data_) {
    std::memcpy(buf.data(), data_->data() + pos_, want);
    pos_ += static_cast<int64_t>(want);
    return want;
  }
  while (true) {
    const ssize_t n = ::pread(fd_, buf.data(), want, offset_ + pos_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return std::unexpected(
          MultipartError{MultipartErrorKind::kIo, Errno("multipart: reading temporary file")});
    if (n == 0) {
      return std::unexpected(
          MultipartError{MultipartErrorKind::kIo, "multipart: temporary file is truncated"});
    }
    pos_ += n;
    return static_cast<std::size_t>(n);
  }
}

std::expected<PartReader, MultipartError> FileHeader::Open() const {
  if (data) return PartReader(data);
  if (!temp) return PartReader(std::make_shared<const std::string>());
  const int fd = ::open(temp->path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(
        MultipartError{MultipartErrorKind::kIo, Errno("multipart: opening temporary file")});
  }
  return PartReader(fd, temp, temp_offset, size);
}

std::expected<std::string, MultipartError> FileHeader::ReadAll() const {
  if (data) return *data;
  auto reader = Open();
  if (!reader) return std::unexpected(reader.error());
  std::string out(static_cast<std::size_t>(size), '\0');
  std::size_t at = 0;
  while (at < out.size()) {
    auto n = reader->Read(std::span<char>(out.data() + at, out.size() - at));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    at += *n;
  }
  return out;
}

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
  bool skip = false;
  std::string data;      // content while in memory
  bool spilled = false;  // content goes to the temporary file
  int64_t temp_offset = 0;
  int64_t size = 0;
};

MultipartParser::MultipartParser(std::string_view boundary, MultipartOptions options)
    : delimiter_("\r\n--" + std::string(boundary)), options_(std::move(options)) {
  file_memory_left_ = std::max<int64_t>(options_.max_memory, 0);
  memory_left_ = file_memory_left_ + kValueAllowance;
}

MultipartParser::~MultipartParser() {
  if (temp_fd_ >= 0) ::close(temp_fd_);
}

bool MultipartParser::Done() const {
  return state_ == State::kEpilogue || (state_ == State::kFinished && !error_);
}

std::expected<void, MultipartError> MultipartParser::Fail(MultipartErrorKind kind,
                                                          std::string message) {
  error_ = MultipartError{kind, std::move(message)};
  state_ = State::kFailed;
  // Release everything now: the temporary file is unlinked once nothing refers to it.
  part_.reset();
  form_ = Form{};
  buf_.clear();
  buf_.shrink_to_fit();
  if (temp_fd_ >= 0) ::close(temp_fd_);
  temp_fd_ = -1;
  temp_.reset();
  return std::unexpected(*error_);
}

std::expected<void, MultipartError> MultipartParser::Feed(std::string_view chunk) {
  if (error_) return std::unexpected(*error_);
  if (state_ == State::kFinished) {
    return std::unexpected(
        MultipartError{MultipartErrorKind::kMalformed, "multipart: body fed after Finish"});
  }
  if (options_.max_body >= 0 && static_cast<int64_t>(chunk.size()) > options_.max_body - fed_) {
    return Fail(
        MultipartErrorKind::kBodyTooLarge,
        "multipart: request body is larger than " + std::to_string(options_.max_body) + " bytes");
  }
  fed_ += static_cast<int64_t>(chunk.size());
  if (state_ == State::kEpilogue) return {};
  buf_.append(chunk);
  return Process();
}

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
      if (state_ == State::kPreamble && at_body_start_ && pos == 0) {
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
        if (state_ == State::kBody) result = WritePart(rest.substr(0, at));
        if (at > 0) at_body_start_ = false;
        keep_from(pos + at);
        break;
      }
      if (tail.kind == TailKind::kNotDelimiter) {
        // Not a delimiter after all: its first byte is content (or preamble).
        if (state_ == State::kBody) result = WritePart(rest.substr(0, at + 1));
        at_body_start_ = false;
        keep_from(pos + at + 1);
        continue;
      }
      if (tail.kind == TailKind::kMalformed) {
        return Fail(MultipartErrorKind::kMalformed,
                    "multipart: malformed boundary line (expected CRLF or \"--\" after the "
                    "boundary)");
      }
      if (state_ == State::kBody) {
        result = WritePart(rest.substr(0, at));
        if (result) result = EndPart();
      }
      at_body_start_ = false;
      keep_from(pos + at + len + tail.consumed);
      if (tail.kind == TailKind::kClose) {
        state_ = State::kEpilogue;
      } else {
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
    if (rest.starts_with("\r\n")) {
      block_end = 0;
      consumed = 2;
    } else {
      const auto blank = rest.find("\r\n\r\n");
      const bool too_large = blank == std::string_view::npos ? rest.size() > kMaxHeaderBlock + 2
                                                             : blank + 2 > kMaxHeaderBlock;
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
    if (!error_) return Fail(result.error().kind, result.error().message);
    return result;
  }
  if (state_ == State::kEpilogue) {
    buf_.clear();
  } else {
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
  if (name.empty()) {
    part_->skip = true;
    return {};
  }
  part_->name = std::move(name);
  memory_left_ -= static_cast<int64_t>(part_->name.size()) + kMapEntryOverhead;
  if (auto it = disposition->params.find("filename");
      it != disposition->params.end() && !it->second.empty()) {
    part_->filename = BaseName(it->second);
    int64_t header_size = 400;
    for (const auto& [key, value] : part_->headers.fields()) {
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
  if (!part_->filename) {
    memory_left_ -= n;
    if (memory_left_ < 0) {
      return std::unexpected(MultipartError{MultipartErrorKind::kMessageTooLarge,
                                            "multipart: form values exceed the memory limit"});
    }
    part_->data.append(bytes);
    return {};
  }
  if (!part_->spilled && part_->size > file_memory_left_) {
    if (auto st = Spill(); !st) return st;
  }
  if (part_->spilled) return WriteTemp(bytes);
  part_->data.append(bytes);
  return {};
}

std::expected<void, MultipartError> MultipartParser::Spill() {
  if (!temp_) {
    std::filesystem::path dir = options_.temp_dir;
    if (dir.empty()) {
      std::error_code ec;
      dir = std::filesystem::temp_directory_path(ec);
      if (ec) dir = "/tmp";
    }
    std::string templ = (dir / "multipart-XXXXXX").string();
    // mkostemp creates the file with mode 0600.
    const int fd = ::mkostemp(templ.data(), O_CLOEXEC);
    if (fd < 0) {
      return std::unexpected(
          MultipartError{MultipartErrorKind::kIo, Errno("multipart: creating temporary file")});
    }
    temp_fd_ = fd;
    temp_ = std::make_shared<TempFile>(templ);
  }
  part_->spilled = true;
  part_->temp_offset = temp_size_;
  std::string held = std::move(part_->data);
  part_->data = std::string();
  return WriteTemp(held);
}

std::expected<void, MultipartError> MultipartParser::WriteTemp(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(temp_fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return std::unexpected(
          MultipartError{MultipartErrorKind::kIo, Errno("multipart: writing temporary file")});
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    temp_size_ += n;
  }
  return {};
}

std::expected<void, MultipartError> MultipartParser::EndPart() {
  std::unique_ptr<Part> part = std::move(part_);
  if (!part || part->skip) return {};
  if (!part->filename) {
    form_.values[part->name].push_back(std::move(part->data));
    return {};
  }
  FileHeader fh;
  fh.filename = std::move(*part->filename);
  fh.content_type = std::string(part->headers.Get("Content-Type"));
  fh.headers = std::move(part->headers);
  fh.size = part->size;
  if (part->spilled) {
    fh.temp = temp_;
    fh.temp_offset = part->temp_offset;
  } else {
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
    const bool none = state_ == State::kPreamble;
    (void)Fail(MultipartErrorKind::kMissingClosingBoundary,
               none ? "multipart: no boundary found in the body"
                    : "multipart: body ended before the closing boundary");
    return std::unexpected(*error_);
  }
  if (temp_fd_ >= 0) {
    const int rc = ::close(temp_fd_);
    temp_fd_ = -1;
    if (rc != 0) {
      (void)Fail(MultipartErrorKind::kIo, Errno("multipart: closing temporary file"));
      return std::unexpected(*error_);
    }
  }
  state_ = State::kFinished;
  temp_.reset();
  return std::move(form_);
}

std::expected<Form, MultipartError> ParseMultipartForm(std::string_view content_type,
                                                       std::string_view body,
                                                       MultipartOptions options) {
  auto boundary = BoundaryFromContentType(content_type);
  if (!boundary) return std::unexpected(boundary.error());
  MultipartParser parser(*boundary, std::move(options));
  if (auto st = parser.Feed(body); !st) return std::unexpected(st.error());
  return parser.Finish();
}

}  // namespace qv::http
