// Backup paths, names, confinement and checksum side files.
#include "services/backup_files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/text.h"
#include "config/settings.h"
#include "db/init.h"
#include "logging/logger.h"

namespace qv::services {
namespace fs = std::filesystem;

namespace {

// Call this directly after the failed system call, because a later call may overwrite errno. In
// the functions below the text is built before FdCloser closes its descriptor.
std::string Errno(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Closes the descriptor on each way out of a function. A negative value means there is nothing to
// close, which covers both a failed open and a descriptor taken back by setting -1.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string GetActiveDbPath(const std::optional<std::string>& db_path_env,
                            const std::expected<std::string, std::string>& executable,
                            const PathExists& exists) {
  // An empty DB_PATH counts as unset. A set one is returned without asking `exists`, so the file
  // may still have to be created.
  if (db_path_env && !db_path_env->empty()) return *db_path_env;
  std::string exe_dir = ".";
  if (executable) {
    exe_dir = fs::path(*executable).parent_path().string();
    // A bare name such as "server" has no parent directory; "." keeps the candidates relative to
    // the working directory.
    if (exe_dir.empty()) exe_dir = ".";
  } else {
    logging::Default().Warn("Failed to determine executable path, fallback to working directory",
                            {{"error", executable.error()}});
  }
  const fs::path dir(exe_dir);
  // The order decides, as the first existing entry wins. Paths with ".." are shortened by text
  // alone: with the executable in /srv/app/bin, the second candidate becomes
  // /srv/app/backend/data/quorvelane.sqlite. Symbolic links are not resolved in doing so.
  const std::vector<fs::path> candidates = {
      dir / "data" / "quorvelane.sqlite",
      (dir / ".." / "backend" / "data" / "quorvelane.sqlite").lexically_normal(),
      "/opt/Quorvelane/backend/data/quorvelane.sqlite",
      (dir / ".." / "dashboard" / "db" / "quorvelane.sqlite").lexically_normal(),
      dir / "dashboard" / "db" / "quorvelane.sqlite",
      dir / "quorvelane.sqlite",
  };
  for (const fs::path& p : candidates) {
    if (exists(p.string())) return p.string();
  }
  return candidates.front().string();
}

std::string GetActiveDbPath() {
  return GetActiveDbPath(config::DBPath(), db::ExecutablePath(), [](const std::string& p) {
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link counts as existing even when its target
    // is missing.
    return ::lstat(p.c_str(), &st) == 0;
  });
}

std::string GetBackupDir(const std::string& active_db_path) {
  fs::path dir = fs::path(active_db_path).parent_path();
  // A database path without a directory, such as "x.sqlite", gives "./backups".
  if (dir.empty()) dir = ".";
  return (dir / "backups").string();
}

bool IsValidBackupFilename(std::string_view name) {
  constexpr std::string_view kExt = ".sqlite";
  // At least one character must precede the extension, so ".sqlite" alone is refused.
  if (name.size() <= kExt.size() || !name.ends_with(kExt)) return false;
  // Separators are not in the set, so an accepted name is a single path element. Dots are, so
  // "..x.sqlite" passes here while SafeBackupPath refuses it.
  for (char ch : name.substr(0, name.size() - kExt.size())) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || ch == '_' || ch == '.' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::string, std::string> SafeBackupPath(std::string_view base_dir,
                                                       std::string_view filename) {
  if (filename.empty()) return std::unexpected("filename required");
  // A NUL byte would end the path early once it is handed to the system as a C string, so the file
  // opened would differ from the one checked.
  if (filename.find('\0') != std::string_view::npos || base_dir.find('\0') != std::string::npos) {
    return std::unexpected("invalid backup path");
  }
  // The backslash counts as a separator as well, though Linux allows it in names: "a\b.sqlite" is
  // reduced to "b.sqlite".
  const size_t cut = filename.find_last_of("/\\");
  const std::string_view element =
      cut == std::string_view::npos ? filename : filename.substr(cut + 1);
  // A name ending in a separator would name the directory itself.
  if (element.empty() || element == "." || element == "..") {
    return std::unexpected("invalid filename");
  }
  std::error_code ec;
  // The work is on text alone, so neither the directory nor the file has to exist. With base
  // "/data/backups" and filename "../../etc/a.sqlite", the element is "a.sqlite", the joined path
  // "/data/backups/a.sqlite" and the relative path "a.sqlite", which passes.
  const fs::path base = fs::absolute(fs::path(base_dir), ec).lexically_normal();
  if (ec || base.empty()) return std::unexpected("invalid base backup path");
  const fs::path joined = (base / fs::path(element)).lexically_normal();
  const fs::path rel = joined.lexically_relative(base);
  if (rel.empty() || rel.string().starts_with("..")) {
    return std::unexpected("invalid backup path");
  }
  return joined.string();
}

// Keeps the OpenSSL types out of the header. `ok` is true while the digest can take more bytes;
// once false it stays false.
struct SHA256Stream::State {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  bool ok = false;
};

SHA256Stream::SHA256Stream() : state_(std::make_unique<State>()) {
  // A failed allocation of the context is not reported here; it leaves `ok` false and shows up as
  // the error of Final.
  state_->ok = state_->ctx && EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) == 1;
}

SHA256Stream::~SHA256Stream() = default;

bool SHA256Stream::Update(std::string_view bytes) {
  if (state_->ok) {
    state_->ok = EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()) == 1;
  }
  return state_->ok;
}

std::expected<std::string, std::string> SHA256Stream::Final() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!state_->ok || EVP_DigestFinal_ex(state_->ctx.get(), md, &len) != 1) {
    state_->ok = false;
    return std::unexpected("sha256: digest failed");
  }
  // Finishing uses up the context, so a second Final returns an error and a later Update adds
  // nothing.
  state_->ok = false;
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::expected<std::string, std::string> ComputeFileSHA256(const std::string& path) {
  FdCloser in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return std::unexpected(Errno("open", path));
  SHA256Stream digest;
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Errno("read", path));
    }
    if (n == 0) break;
    // The result of Update can be ignored because a failure sticks and makes Final fail. An empty
    // file skips this step and still gets a valid digest, that of no bytes.
    digest.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return digest.Final();
}

std::string ChecksumFilePath(const std::string& path) { return path + ".sha256"; }

std::expected<std::string, std::string> ReadStoredChecksum(const std::string& path) {
  const std::string side = ChecksumFilePath(path);
  FdCloser in{::open(side.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return std::unexpected(Errno("open", side));
  std::string text;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Errno("read", side));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The size is tested after the append, so at most 4096 + 256 = 4352 bytes are ever held.
    if (text.size() > 4096) break;  // a side file holds one digest; the rest is not read
  }
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return std::unexpected("checksum file is empty");
  return std::string(trimmed);
}

std::expected<void, std::string> WriteStoredChecksum(const std::string& path,
                                                     std::string_view checksum) {
  const std::string side = ChecksumFilePath(path);
  FdCloser out{::open(side.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (out.fd < 0) return std::unexpected(Errno("open", side));
  const std::string text = std::string(checksum) + "\n";
  size_t done = 0;
  // write may accept fewer bytes than it was given, so the loop goes on from `done` until the
  // whole text is out.
  while (done < text.size()) {
    const ssize_t n = ::write(out.fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Errno("write", side));
    }
    done += static_cast<size_t>(n);
  }
  const int fd = out.fd;
  // The descriptor is taken from the guard before closing by hand. That way a failing close can be
  // reported, and the destructor does not close the same number again, which another thread might
  // have been given meanwhile.
  out.fd = -1;
  if (::close(fd) != 0) return std::unexpected(Errno("close", side));
  return {};
}

std::expected<std::string, std::string> EnsureStoredChecksum(const std::string& path) {
  // A stored digest is returned as it stands, without hashing the file to compare. Whatever makes
  // the read fail, be it a missing or an empty side file, leads to a fresh computation.
  if (auto stored = ReadStoredChecksum(path)) return stored;
  auto sum = ComputeFileSHA256(path);
  if (!sum) return sum;
  if (auto ok = WriteStoredChecksum(path, *sum); !ok) return std::unexpected(ok.error());
  return sum;
}

}  // namespace qv::services
