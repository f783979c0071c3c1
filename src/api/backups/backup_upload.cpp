// The chunked backup upload handler.
#include "api/backups/backup_upload.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/errors.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/rfc3339.h"
#include "base/text.h"
#include "logging/logger.h"
#include "services/backup_files.h"
#include "services/backups.h"

namespace qv::api {
namespace fs = std::filesystem;

namespace {

// Collects a backup sent in numbered pieces and installs it when enough have arrived. Each request
// adopts the staging directory, streams its body to a chunk file, then counts the chunks; the
// request that finds the count complete also joins, hashes and installs them. Progress lives on
// disk and not in memory, so it carries over from request to request. The service's upload mutex
// guards adoption and, separately, everything from counting onwards, while bodies stream without
// it.
constexpr std::string_view kStateFile = "upload.json";

// Owns one descriptor and closes it at the end of the scope, which covers the early returns below.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Close closes the descriptor now and tells whether that succeeded.
  bool Close() {
    const int f = fd;
    // Cleared before closing, so the destructor does not close the same number again, even when
    // close reports an error.
    fd = -1;
    return ::close(f) == 0;
  }
};

// Pads to six digits: 7 gives "000007.part". Larger indexes just grow longer, and the longest
// 64-bit value still fits the buffer.
std::string ChunkName(int64_t index) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%06lld.part", static_cast<long long>(index));
  return buf;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // A write may take only part of the data, so the loop drops what was taken and goes on with
    // the rest; an interrupted call is repeated.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// CopyInto appends the whole file at `path` to `out` and adds its bytes to `digest`, so the
// assembled file need not be read again for its checksum; false when reading or writing fails.
bool CopyInto(int out, const std::string& path, services::SHA256Stream& digest) {
  Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return false;
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    const std::string_view piece(buf.data(), static_cast<size_t>(n));
    if (!WriteAll(out, piece)) return false;
    // Hashed only after the piece is written, in the same order, so the digest covers exactly the
    // bytes of the assembled file.
    digest.Update(piece);
  }
}

// UploadState is what upload.json records of the upload the staging directory belongs to.
struct UploadState {
  int64_t total = 0;
  std::string checksum;  // lower-case, "" when none was given yet
};

// A missing, unparsable or incomplete record gives nullopt, which AdoptUpload treats as a new
// upload.
std::optional<UploadState> ReadState(const std::string& staging) {
  Fd in{::open((fs::path(staging) / kStateFile).c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return std::nullopt;
  std::string text;
  char buf[512];
  ssize_t n;
  // The size test stops the reading of an unexpectedly large file after about 4 KiB.
  while ((n = ::read(in.fd, buf, sizeof buf)) > 0 && text.size() < 4096) {
    text.append(buf, static_cast<size_t>(n));
  }
  // With exceptions turned off, bad text yields a discarded value, which fails the is_object test.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("total") || !j["total"].is_number_integer()) {
    return std::nullopt;
  }
  UploadState s{.total = j["total"].get<int64_t>(), .checksum = ""};
  if (j.contains("checksum") && j["checksum"].is_string()) s.checksum = j["checksum"];
  return s;
}

// Writes beside the old record and renames over it, so a reader finds either the old state or the
// new one, never half of it.
bool WriteState(const std::string& staging, const UploadState& s) {
  const std::string path = (fs::path(staging) / kStateFile).string();
  const std::string tmp = path + ".tmp";
  Fd out{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (out.fd < 0) return false;
  const std::string text = nlohmann::json{{"total", s.total}, {"checksum", s.checksum}}.dump();
  if (!WriteAll(out.fd, text) || !out.Close()) return false;
  return ::rename(tmp.c_str(), path.c_str()) == 0;
}

// EmptyStaging removes every chunk file of an earlier upload from `staging`.
void EmptyStaging(const std::string& staging) {
  std::error_code ec;
  for (fs::directory_iterator it(staging, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The record stays, because WriteState replaces it right after the emptying.
    if (name == kStateFile) continue;
    fs::remove_all(it->path(), ec);
  }
}

// AdoptUpload makes the staging directory belong to the upload of `total` chunks and
// `checksum` (lower-case, "" when not given): a directory recorded for another total, or for
// another checksum, is emptied first. Called under the upload lock.
bool AdoptUpload(const std::string& staging, int64_t total, const std::string& checksum) {
  std::optional<UploadState> state = ReadState(staging);
  // An absent checksum on either side counts as a match. With total 4 recorded and no checksum, a
  // request with total 4 and "ab" continues the upload and records "ab"; a later one with "cd"
  // starts afresh.
  if (state && state->total == total &&
      (checksum.empty() || state->checksum.empty() || state->checksum == checksum)) {
    if (!checksum.empty() && state->checksum.empty()) {
      state->checksum = checksum;
      return WriteState(staging, *state);
    }
    return true;
  }
  // Emptying comes before recording, so a new record is not written while the old chunks have yet
  // to be cleared.
  EmptyStaging(staging);
  return WriteState(staging, {.total = total, .checksum = checksum});
}

// CountChunks counts the non-directory entries of `staging` whose names end in ".part".
std::optional<int64_t> CountChunks(const std::string& staging) {
  DIR* d = ::opendir(staging.c_str());
  if (d == nullptr) return std::nullopt;
  int64_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // The suffix test leaves out "upload.json" and chunks still arriving as ".part.tmp".
    if (!name.ends_with(".part")) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      continue;
    }
    ++n;
  }
  ::closedir(d);
  return n;
}

// Works in three stages: check the request and adopt the staging directory, store this chunk, then
// count and perhaps assemble. Failures after the chunk is stored leave the staging directory in
// place, so chunks need not all be sent again.
void UploadBackupChunk(http::Context& c, services::BackupService* backups) {
  const std::string filename = c.Param("filename");
  if (filename.empty()) return BadRequest(c, "Filename required");
  const std::optional<int64_t> index = base::ParseInt(c.DefaultQuery("chunk", ""));
  if (!index || *index < 0) return BadRequest(c, "chunk query must be a non-negative integer");
  const std::optional<int64_t> total = base::ParseInt(c.DefaultQuery("total", ""));
  if (!total || *total < 1) return BadRequest(c, "total query must be a positive integer");
  if (backups == nullptr) return InternalError(c, "Backups are not available");
  // The trimmed text is kept for the mismatch answer, which echoes it as given; the lower-case
  // form is for the upload record.
  const std::string expected(base::TrimSpace(c.DefaultQuery("checksum", "")));
  const std::string expected_lower = base::ToLower(expected);

  const std::string& dir = backups->BackupDir();
  if (base::MkdirAll(dir, 0755)) return InternalError(c, "Failed to prepare backup directory");
  auto target = services::SafeBackupPath(dir, filename);
  if (!target) return BadRequest(c, target.error());
  const std::string base = fs::path(*target).filename().string();
  const std::string staging = (fs::path(dir) / (".upload-" + base)).string();
  // EEXIST is the normal case for the second and later chunks.
  if (::mkdir(staging.c_str(), 0755) != 0 && errno != EEXIST) {
    return InternalError(c, "Failed to prepare upload staging directory");
  }
  {
    // Released before the body is read, so a slow sender does not hold up other uploads.
    std::lock_guard lock(backups->UploadMutex());
    if (!AdoptUpload(staging, *total, expected_lower)) {
      return InternalError(c, "Failed to prepare upload staging directory");
    }
  }

  // The chunk goes to a temporary name and becomes a counted ".part" only once whole.
  const std::string part = (fs::path(staging) / ChunkName(*index)).string();
  const std::string part_tmp = part + ".tmp";
  {
    Fd out{::open(part_tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (out.fd < 0) return InternalError(c, "Failed to create chunk file");
    auto streamed = c.StreamBody([&](std::string_view piece) { return WriteAll(out.fd, piece); });
    // Closed before the result is judged, because a write error may surface only at close.
    const bool closed = out.Close();
    if (!streamed || *streamed == 0 || !closed) {
      ::unlink(part_tmp.c_str());
      if (c.Written()) return;  // the body broke the route's limit and was answered
      return BadRequest(c, "Failed to persist chunk payload");
    }
    // Sending the same index again replaces the earlier chunk, so the count does not rise.
    if (::rename(part_tmp.c_str(), part.c_str()) != 0) {
      ::unlink(part_tmp.c_str());
      return BadRequest(c, "Failed to persist chunk payload");
    }
  }

  // Held until the function returns, so two requests that both see a full count cannot assemble at
  // the same time.
  std::lock_guard lock(backups->UploadMutex());
  const std::optional<int64_t> received = CountChunks(staging);
  if (!received) return InternalError(c, "Failed to inspect upload state");
  // With 3 of 4 chunks present, progress is 75.0.
  if (*received < *total) {
    return c.JSON(200, nlohmann::json{{"message", "Chunk received"},
                                      {"filename", base},
                                      {"received", *received},
                                      {"total", *total},
                                      {"progress", static_cast<double>(*received) /
                                                       static_cast<double>(*total) * 100.0},
                                      {"complete", false}});
  }

  // Lies next to the target, so the final rename stays in one directory and swaps the file in
  // whole.
  const std::string assembly = *target + ".uploading";
  services::SHA256Stream digest;
  {
    Fd out{::open(assembly.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (out.fd < 0) return InternalError(c, "Failed to build final backup file");
    // Goes by number because the count says nothing about which chunks exist. With total 3 and
    // chunks 0, 1 and 5, the count is 3 but the answer is "Missing chunk 2"; once chunk 2 arrives,
    // 0 to 2 are joined and 5 is ignored.
    for (int64_t i = 0; i < *total; ++i) {
      const std::string chunk = (fs::path(staging) / ChunkName(i)).string();
      struct stat st;
      if (::stat(chunk.c_str(), &st) != 0) {
        out.Close();
        ::unlink(assembly.c_str());
        char msg[64];
        std::snprintf(msg, sizeof msg, "Missing chunk %lld", static_cast<long long>(i));
        return BadRequest(c, msg);
      }
      if (!CopyInto(out.fd, chunk, digest)) {
        out.Close();
        ::unlink(assembly.c_str());
        return InternalError(c, "Failed to assemble backup file");
      }
    }
    if (!out.Close()) {
      ::unlink(assembly.c_str());
      return InternalError(c, "Failed to finalize assembled backup file");
    }
  }
  auto actual = digest.Final();
  if (!actual) {
    ::unlink(assembly.c_str());
    return InternalError(c, "Failed to compute assembled checksum");
  }
  // Compared without regard to case. A mismatch removes only the assembled file.
  if (!expected.empty() && !base::EqualFold(expected, *actual)) {
    ::unlink(assembly.c_str());
    return c.JSON(400, nlohmann::json{{"error", "Checksum verification failed"},
                                      {"expected", expected},
                                      {"actual", *actual}});
  }
  // Replaces an existing backup of the same name.
  if (::rename(assembly.c_str(), target->c_str()) != 0) {
    ::unlink(assembly.c_str());
    return InternalError(c, "Failed to activate assembled backup file");
  }
  // The backup is already in place here, so a failure answers 500 but leaves the file installed.
  if (auto ok = services::WriteStoredChecksum(*target, *actual); !ok) {
    logging::Default().Error("backup upload checksum write failed",
                             {{"path", *target}, {"error", ok.error()}});
    return InternalError(c, "Backup uploaded but checksum persistence failed");
  }
  std::error_code ec;
  // Done only after the checksum is stored; a failed removal does not change the answer.
  fs::remove_all(staging, ec);
  struct stat st;
  if (::stat(target->c_str(), &st) != 0) {
    return InternalError(c, "Upload completed but file metadata lookup failed");
  }
  c.JSON(200, nlohmann::json{
                  {"message", "Chunked upload completed"},
                  {"filename", base},
                  {"size", static_cast<int64_t>(st.st_size)},
                  {"checksum", *actual},
                  {"received", *total},
                  {"total", *total},
                  {"progress", 100},
                  {"complete", true},
                  {"timestamp", base::FormatRFC3339Local(base::SystemClock::Instance().Now())}});
}

}  // namespace

http::HandlerFunc MakeUploadBackupChunk(const Deps& deps) {
  services::BackupService* backups = deps.backups;
  return [backups](http::Context& c) { UploadBackupChunk(c, backups); };
}

}  // namespace qv::api
