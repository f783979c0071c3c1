// Reading /proc and /sys files with plain POSIX calls and listing directories.
#include "platform/host_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::platform {
namespace {

// Reads whole files, walks files line by line and lists directories with POSIX calls. This class
// owns one descriptor, closes it on destruction and cannot be copied, so an early return neither
// leaks it nor closes it twice. ReadHostFile and ForEachHostFileLine call its Read until it
// returns 0, because one read may deliver only part of a file. Both of them and ListHostDir refuse
// a path with an embedded null first, since c_str() would cut it short.
class Fd {
 public:
  explicit Fd(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  bool ok() const { return fd_ >= 0; }
  // Read returns the bytes read, 0 at the end, -1 on error (EINTR retried).
  ssize_t Read(char* buf, size_t n) const {
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  }

 private:
  int fd_;
};

constexpr size_t kBlock = 64 * 1024;

}  // namespace

std::optional<std::string> ReadHostFile(const std::string& path, size_t max_bytes) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  Fd fd(path);
  if (!fd.ok()) return std::nullopt;
  std::string out;
  char buf[kBlock];
  for (;;) {
    ssize_t n = fd.Read(buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each block, so out may pass the limit by up to one block before it is cut.
    // With a limit of 10, "abcd\nefghijk" becomes "abcd\nefghi" and then "abcd\n". If no newline
    // lies within the limit, the result is an empty string, not nullopt.
    if (out.size() > max_bytes) {
      out.resize(max_bytes);
      size_t nl = out.rfind('\n');
      out.resize(nl == std::string::npos ? 0 : nl + 1);
      break;
    }
  }
  return out;
}

bool ForEachHostFileLine(const std::string& path, const std::function<void(std::string_view)>& fn) {
  if (path.find('\0') != std::string::npos) return false;
  Fd fd(path);
  if (!fd.ok()) return false;
  std::string carry;
  char buf[kBlock];
  for (;;) {
    ssize_t n = fd.Read(buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl = chunk.find('\n'); nl != std::string_view::npos; nl = chunk.find('\n', start)) {
      // A line lying wholly in this block is passed as a view into buf; one begun in an earlier
      // block is completed in carry first. Both are reused afterwards, so fn must copy whatever it
      // keeps.
      if (carry.empty()) {
        fn(chunk.substr(start, nl - start));
      } else {
        carry.append(chunk.substr(start, nl - start));
        fn(carry);
        carry.clear();
      }
      start = nl + 1;
    }
    // A single line longer than any sane /proc line is dropped rather than grown forever.
    if (carry.size() + (chunk.size() - start) <= kMaxHostFileBytes) {
      carry.append(chunk.substr(start));
    } else {
      carry.clear();
    }
  }
  if (!carry.empty()) fn(carry);
  return true;
}

std::optional<std::vector<std::string>> ListHostDir(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  return names;
}

}  // namespace qv::platform
