// The file share's handlers: the folder, names, the upload checks and the safe save.
#include "api/files/file_share.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "api/errors.h"
#include "base/random.h"
#include "base/rfc3339.h"
#include "base/text.h"
#include "config/settings.h"
#include "http/sniff.h"
#include "logging/logger.h"
#include "models/api_error.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;

// Lists, stores and serves the files of one flat folder. Uploads and downloads pass the client's
// name through sanitizeFilename before joining it to the folder from getUploadDir, so the request
// cannot add a separator or a ".." to the path. An upload is checked for size, then name, then
// leading bytes, and only after that does saveUploadedFile touch the folder. It copies into a
// temporary file there and renames it into place, so the final name never shows a half-written
// file.
constexpr std::array<std::string_view, 20> kBlockedExtensions = {
    ".exe", ".sh",  ".bat", ".cmd", ".ps1", ".php", ".jsp", ".cgi", ".pif", ".scr",
    ".com", ".msi", ".vbs", ".vbe", ".wsf", ".wsh", ".py",  ".rb",  ".pl",  ".jar"};

// Compared as whole strings with the sniffed type, so an entry must be spelled exactly as the
// sniffing functions return it.
constexpr std::array<std::string_view, 8> kBlockedContentTypes = {
    "application/x-executable", "application/x-msdos-program",
    "application/x-msdownload", "application/x-dosexec",
    "application/x-sharedlib",  "application/x-pie-executable",
    "application/x-elf",        "application/vnd.microsoft.portable-executable"};

constexpr std::string_view kTooLargeMessage = "File exceeds maximum allowed size of 50 MB";

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Fills the envelope by hand because ErrorKind has no kind for status 413.
void PayloadTooLarge(http::Context& c) {
  models::APIError e;
  e.Code = "PAYLOAD_TOO_LARGE";
  e.Message = std::string(kTooLargeMessage);
  c.JSON(413, e.ToJSON());
}

bool Exists(const std::string& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link counts as existing. The error_code
  // forms report failures without throwing.
  return fs::exists(fs::symlink_status(path, ec)) || fs::exists(path, ec);
}

// Extension is the name's last "." and what follows it, "" without one.
std::string Extension(const std::string& name) {
  // "a.tar.gz" gives ".gz", and a dot file such as ".profile" gives its whole name.
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot);
}

// ListDir reads the folder's direct entries that are not directories.
std::expected<nlohmann::ordered_json, std::string> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(std::string(std::strerror(errno)));
  struct Item {
    std::string name;
    int64_t size;
    std::chrono::system_clock::time_point mod;
  };
  std::vector<Item> items;
  while (struct dirent* ent = ::readdir(d)) {
    const std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // lstat describes a link rather than its target, so a link to a directory is listed as an
    // entry. A file removed since readdir returned it fails here and is skipped without failing
    // the list.
    if (::lstat((dir + "/" + name).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    const auto mod = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    items.push_back({name, static_cast<int64_t>(st.st_size), mod});
  }
  ::closedir(d);
  if (items.empty()) return nlohmann::ordered_json(nullptr);
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return a.name < b.name; });
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const Item& it : items) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["name"] = it.name;
    j["size"] = it.size;
    j["modTime"] = base::FormatRFC3339Local(it.mod);
    j["extension"] = Extension(it.name);
    out.push_back(std::move(j));
  }
  return out;
}

void GetFilesList(http::Context& c) {
  const std::string dir = getUploadDir();
  auto list = ListDir(dir);
  if (!list) {
    logging::Default().Error("reading upload directory", {{"error", list.error()}});
    return InternalError(c, "Failed to read files directory");
  }
  c.JSON(200, *list);
}

void UploadFile(http::Context& c) {
  auto form = c.ReadMultipartForm(kUploadLimit);
  if (!form) {
    // An answer may already have been written while the form was read; a second one must not
    // follow it.
    if (c.Written()) return;
    if (form.error().kind == http::BodyErrorKind::kTooLarge) return PayloadTooLarge(c);
    return BadRequest(c, "No file uploaded or invalid payload");
  }
  const http::FileHeader* part = (*form)->File("file");
  if (part == nullptr) return BadRequest(c, "No file uploaded or invalid payload");
  if (part->size > static_cast<int64_t>(kUploadLimit)) return PayloadTooLarge(c);
  auto safe = sanitizeFilename(part->filename);
  if (!safe) return BadRequest(c, safe.error());
  auto reader = part->Open();
  if (!reader) return InternalError(c, "Failed to read file");
  std::array<char, http::kSniffLen> head{};
  auto n = reader->Read(head);
  if (!n) return InternalError(c, "Failed to read file");
  // Only the bytes actually read are sniffed, so a 10-byte file is not judged by the zeros filling
  // the rest of the array.
  const std::string_view first(head.data(), *n);
  std::string type = http::ExecutableContentType(first);
  // The executable check has first say; general detection runs only when it recognizes nothing.
  if (type.empty()) type = http::DetectContentType(first);
  if (std::find(kBlockedContentTypes.begin(), kBlockedContentTypes.end(), type) !=
      kBlockedContentTypes.end()) {
    return BadRequest(c, "File content type not allowed: " + type);
  }
  const std::string dir = getUploadDir();
  // The part itself is passed, not the reader above, which has already moved past the sniffed
  // bytes.
  if (auto saved = saveUploadedFile(dir, dir + "/" + *safe, *part); !saved) {
    logging::Default().Error("failed to save uploaded file", {{"error", saved.error()}});
    return InternalError(c, "Failed to save file securely");
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["message"] = "File uploaded successfully";
  // This is the name as stored, which can differ from the one sent: "docs/Report.pdf" comes back
  // as "Report.pdf".
  out["filename"] = *safe;
  c.JSON(200, out);
}

void HandleDownloadFile(http::Context& c) {
  auto safe = sanitizeFilename(c.Param("filename"));
  if (!safe) return BadRequest(c, safe.error());
  const std::string path = getUploadDir() + "/" + *safe;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return NotFoundError(c, "File not found");
  }
  // Must precede c.File, which sends the response.
  c.Header("Content-Disposition", "attachment; filename=" + base::Quote(*safe));
  c.File(path);
}

}  // namespace

std::expected<std::string, std::string> sanitizeFilename(std::string_view name) {
  std::string clean;
  clean.reserve(name.size());
  for (char ch : name) {
    // NUL bytes go first so that the checks see the final name: "a.p", a NUL and "hp" join into
    // "a.php" and are refused.
    if (ch != '\0') clean.push_back(ch);
  }
  std::string base;
  if (clean.empty()) {
    base = ".";
  } else {
    // For "dir/a.txt/" (10 characters) end drops to 9, past the trailing separator, and start
    // walks back to 4, leaving "a.txt".
    size_t end = clean.size();
    while (end > 0 && IsSeparator(clean[end - 1])) --end;
    if (end == 0) {
      base = "/";
    } else {
      size_t start = end;
      while (start > 0 && !IsSeparator(clean[start - 1])) --start;
      base = clean.substr(start, end - start);
    }
  }
  if (base.empty() || base == "." || base == ".." || base == "/") {
    return std::unexpected("Invalid filename");
  }
  // Lower-casing is for the comparison only. In "Notes.SH.txt" the first dot is at 5 and the next
  // at 8, so the first suffix tested is ".sh", which is refused.
  const std::string lower = base::ToLower(base);
  size_t dot = lower.find('.');
  while (dot != std::string::npos) {
    const size_t next = lower.find('.', dot + 1);
    const std::string suffix =
        lower.substr(dot, next == std::string::npos ? std::string::npos : next - dot);
    if (std::find(kBlockedExtensions.begin(), kBlockedExtensions.end(), suffix) !=
        kBlockedExtensions.end()) {
      return std::unexpected("File type not allowed: " + suffix);
    }
    dot = next;
  }
  return base;
}

std::expected<void, std::string> saveUploadedFile(const std::string& dir, const std::string& target,
                                                  const http::FileHeader& part) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("create directory: " + ec.message());
  // Runs on each save, so a folder that already existed, including one getUploadDir made with
  // 0755, also ends up at 0750.
  if (::chmod(dir.c_str(), 0750) != 0) {
    return std::unexpected("set directory mode: " + std::string(std::strerror(errno)));
  }
  auto suffix = base::RandomHex(8);
  if (!suffix) return std::unexpected(suffix.error());
  // The temporary file lives in the target's own folder because rename cannot cross file systems.
  const std::string temp = dir + "/.upload-" + *suffix + ".part";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected("create file: " + std::string(std::strerror(errno)));
  // The message argument is built before the lambda's body runs, so an errno text in it is read
  // before close or unlink can change errno.
  auto fail = [&](std::string why) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(std::move(why));
  };
  auto reader = part.Open();
  if (!reader) return fail("open part: " + reader.error().message);
  std::vector<char> buf(1 << 16);
  while (true) {
    auto n = reader->Read(buf);
    if (!n) return fail("read part: " + n.error().message);
    if (*n == 0) break;
    size_t off = 0;
    // write may take less than it was given: if 40000 of 65536 bytes go out, the next turn sends
    // the remaining 25536 from that offset.
    while (off < *n) {
      const ssize_t w = ::write(fd, buf.data() + off, *n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail("write file: " + std::string(std::strerror(errno)));
      }
      off += static_cast<size_t>(w);
    }
  }
  // A delayed write error can surface at close, so it is checked before the rename. The fail
  // helper is not used because it would close the descriptor again.
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    return std::unexpected("close file: " + std::string(std::strerror(errno)));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(temp.c_str());
    return std::unexpected("rename file: " + why);
  }
  return {};
}

std::string getUploadDir() {
  const std::string given = config::UploadDirOverride();
  // An override naming a missing path is not created; the search falls through to the candidates,
  // whose relative entries depend on the working directory.
  if (!given.empty() && Exists(given)) return given;
  for (const char* candidate : {"uploads", "../uploads", "/opt/Quorvelane/uploads"}) {
    if (Exists(candidate)) return candidate;
  }
  std::error_code ec;
  fs::create_directories("uploads", ec);
  // Both steps share ec, so one log line covers a failed creation or a failed mode change.
  if (!ec) fs::permissions("uploads", fs::perms(0755), ec);
  if (ec) logging::Default().Error("failed to create upload directory", {{"error", ec.message()}});
  return "uploads";
}

// The three factories ignore Deps, since the folder comes from the settings and the disk; they
// take it to keep the common factory form.
http::HandlerFunc MakeGetFilesList(const Deps&) {
  return [](http::Context& c) { GetFilesList(c); };
}

http::HandlerFunc MakeUploadFile(const Deps&) {
  return [](http::Context& c) { UploadFile(c); };
}

http::HandlerFunc MakeHandleDownloadFile(const Deps&) {
  return [](http::Context& c) { HandleDownloadFile(c); };
}

}  // namespace qv::api
