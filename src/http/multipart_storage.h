// Where the file parts of a multipart form are kept beyond the memory allowance: one private
// temporary file per parse, written as the body arrives, and readers that give a part's bytes
// back from memory or from that file.
//
//   SpillFile spill(dir);
//   const int64_t at = spill.Size();
//   if (auto st = spill.Append(bytes); !st) fail(st.error());
//   std::shared_ptr<const TempFile> file = spill.File();   // shared by every part stored in it
//   if (auto st = spill.Close(); !st) fail(st.error());
//   auto reader = OpenTempPart(file, at, bytes.size());
//
// Design note: the temporary file is owned through shared pointers to its TempFile; it is
// unlinked when the last owner (the SpillFile, a FileHeader, a PartReader) lets go, so a part
// that outlives its form still reads. A SpillFile is used by one thread at a time; a reader
// owns a descriptor of its own, so readers of one file may run on different threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "http/multipart_error.h"

namespace qv::http {

// TempFile is a private (0600) temporary file, unlinked by its destructor.
class TempFile {
 public:
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// SpillFile writes the spilled part contents of one parse, one after the other, into one
// temporary file created on the first Append.
class SpillFile {
 public:
  // `dir` is where the file is created; empty means temp_directory_path() (or /tmp when that
  // cannot be told).
  explicit SpillFile(std::filesystem::path dir = {});
  // Closes the descriptor; the file stays while other owners hold it.
  ~SpillFile();
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  // Append writes `bytes` at the end of the file, creating the file (mode 0600, name
  // "multipart-XXXXXX" in the directory) first when there is none. kIo when it cannot be
  // created or written.
  [[nodiscard]] std::expected<void, MultipartError> Append(std::string_view bytes);
  // Size is the number of bytes written so far: the offset the next Append starts at.
  int64_t Size() const { return size_; }
  // File is the temporary file, null before the first Append and after Close or Discard.
  const std::shared_ptr<const TempFile>& File() const { return file_; }
  // Close closes the descriptor after the last Append and lets go of the file. kIo when the
  // close fails. Does nothing when no file was created.
  [[nodiscard]] std::expected<void, MultipartError> Close();
  // Discard closes the descriptor without looking at the outcome and lets go of the file.
  void Discard();

 private:
  std::filesystem::path dir_;
  std::shared_ptr<const TempFile> file_;
  int fd_ = -1;
  int64_t size_ = 0;
};

// PartReader reads one file part's content from its start. Move-only; owns its descriptor.
class PartReader {
 public:
  explicit PartReader(std::shared_ptr<const std::string> data);
  PartReader(int fd, std::shared_ptr<const TempFile> file, int64_t offset, int64_t size);
  PartReader(PartReader&& other) noexcept;
  PartReader& operator=(PartReader&& other) noexcept;
  PartReader(const PartReader&) = delete;
  PartReader& operator=(const PartReader&) = delete;
  ~PartReader();

  // Read copies up to buf.size() bytes of the content that follow the previous read into `buf`
  // and returns their number; 0 means the end of the content. kIo on a failed read, and when
  // the file ends before the content does.
  [[nodiscard]] std::expected<std::size_t, MultipartError> Read(std::span<char> buf);
  // Remaining is the number of content bytes not read yet.
  int64_t Remaining() const { return size_ - pos_; }

 private:
  std::shared_ptr<const std::string> data_;
  int fd_ = -1;
  std::shared_ptr<const TempFile> file_;
  int64_t offset_ = 0;
  int64_t size_ = 0;
  int64_t pos_ = 0;
};

// OpenTempPart opens a reader over the `size` bytes at `offset` in `file`. kIo when the file
// cannot be opened.
[[nodiscard]] std::expected<PartReader, MultipartError> OpenTempPart(
    std::shared_ptr<const TempFile> file, int64_t offset, int64_t size);

}  // namespace qv::http
