// The spill file of a multipart parse and the readers over stored file parts.
#include "http/multipart_storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace qv::http {
namespace {

// Reads errno, so call it straight after the failing system call, before anything else can
// overwrite the code.
std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

TempFile::~TempFile() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, which matters because an exception
  // leaving a destructor would end the program.
  std::filesystem::remove(path_, ec);
}

SpillFile::SpillFile(std::filesystem::path dir) : dir_(std::move(dir)) {}

SpillFile::~SpillFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, MultipartError> SpillFile::Append(std::string_view bytes) {
  if (fd_ < 0) {
    std::filesystem::path dir = dir_;
    if (dir.empty()) {
      std::error_code ec;
      dir = std::filesystem::temp_directory_path(ec);
      if (ec) dir = "/tmp";
    }
    // mkostemp overwrites the six X characters in place, so templ must be a writable string;
    // afterwards it holds the real name that TempFile will unlink.
    std::string templ = (dir / "multipart-XXXXXX").string();
    // mkostemp creates the file with mode 0600.
    const int fd = ::mkostemp(templ.data(), O_CLOEXEC);
    if (fd < 0) {
      return std::unexpected(
          MultipartError{MultipartErrorKind::kIo, Errno("multipart: creating temporary file")});
    }
    fd_ = fd;
    file_ = std::make_shared<const TempFile>(templ);
  }
  // One write may take only part of the bytes. With 10 bytes and a first write of 6, size_ grows
  // by 6 and the loop sends the remaining 4. Counting per write keeps size_ equal to what was
  // written even if a later write fails.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return std::unexpected(
          MultipartError{MultipartErrorKind::kIo, Errno("multipart: writing temporary file")});
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    size_ += n;
  }
  return {};
}

std::expected<void, MultipartError> SpillFile::Close() {
  std::expected<void, MultipartError> result;
  if (fd_ >= 0) {
    const int rc = ::close(fd_);
    // Cleared before the result is checked, so the destructor cannot close the same number again
    // after a failed close.
    fd_ = -1;
    if (rc != 0) {
      result = std::unexpected(
          MultipartError{MultipartErrorKind::kIo, Errno("multipart: closing temporary file")});
    }
  }
  // Runs after a failed close too; if no part shares the file, this release unlinks it.
  file_.reset();
  return result;
}

void SpillFile::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  file_.reset();
}

// Takes the size from the member data_, as the parameter has been moved from by then; this relies
// on data_ being declared before size_.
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
  // Without this check, self-assignment would close the descriptor and then keep its stale number.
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

// Caps each read at the part's end, since other parts may follow in the same file. With size_ 10,
// pos_ 8 and a 4-byte buffer, want is 2. An empty buffer also returns 0.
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
    // pread takes an absolute offset and leaves the descriptor's position alone: a part at offset
    // 100 with 8 bytes consumed reads from 108. Fewer than want bytes may come back, and pos_
    // advances by just that count.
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

std::expected<PartReader, MultipartError> OpenTempPart(std::shared_ptr<const TempFile> file,
                                                       int64_t offset, int64_t size) {
  const int fd = ::open(file->path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(
        MultipartError{MultipartErrorKind::kIo, Errno("multipart: opening temporary file")});
  }
  // The reader takes over both the descriptor and a share of the file, which delays the unlink
  // until the reader is gone.
  return PartReader(fd, std::move(file), offset, size);
}

}  // namespace qv::http
