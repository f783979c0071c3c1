// Fuzz target for the names and parameters of uploads: the chunked backup upload's file name
// (SafeBackupPath, IsValidBackupFilename) and its "chunk", "total" and "checksum" query texts
// read as the handler reads them, and the file share's name cleaning (sanitizeFilename).
//
// Input: one option byte, then text cut at "\n" into the name, chunk, total and checksum.
// Checks: a backup path the name is confined to stays a direct child of the base folder and
// holds no NUL; a backup name judged valid is confined to itself; a cleaned share name is not
// empty, ".", "..", holds no separator and no NUL, and cleaning it again gives it back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/files/file_share.h"
#include "base/text.h"
#include "logging/logger.h"
#include "services/backup_files.h"

namespace {

constexpr std::string_view kBase = "/var/lib/qv-fuzz/backups";

[[noreturn]] void Fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qv::logging::SetOutput([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view fields[4];
  std::string_view rest = text;
  for (int i = 0; i < 4; ++i) {
    const size_t nl = rest.find('\n');
    fields[i] = rest.substr(0, nl);
    if (nl == std::string_view::npos) break;
    rest = rest.substr(nl + 1);
  }
  const std::string_view name = fields[0];

  auto path = qv::services::SafeBackupPath(kBase, name);
  if (path) {
    const std::string prefix = std::string(kBase) + "/";
    if (!path->starts_with(prefix)) Fail("backup path outside the folder", *path);
    const std::string_view leaf = std::string_view(*path).substr(prefix.size());
    if (leaf.empty() || leaf == "." || leaf == ".." ||
        leaf.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
      Fail("backup path is not a direct child", *path);
    }
  }
  // A valid name is kept as it is, except one starting with "..", which is refused on purpose.
  if (qv::services::IsValidBackupFilename(name) && !name.starts_with("..")) {
    if (!path || !path->ends_with("/" + std::string(name))) Fail("valid name not kept", name);
  }

  // The query texts as the upload handler reads them.
  const auto chunk = qv::base::ParseInt(fields[1]);
  const auto total = qv::base::ParseInt(fields[2]);
  if (chunk && total && *chunk >= 0 && *total >= 1) {
    char buf[32];
    const int n = std::snprintf(buf, sizeof buf, "%06lld.part", static_cast<long long>(*chunk));
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) Fail("chunk name cut", fields[1]);
  }
  const std::string checksum = qv::base::ToLower(qv::base::TrimSpace(fields[3]));
  (void)checksum;

  auto safe = qv::api::sanitizeFilename(name);
  if (safe) {
    if (safe->empty() || *safe == "." || *safe == "..") Fail("unsafe share name", *safe);
    if (safe->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
      Fail("share name keeps a separator or NUL", *safe);
    }
    auto again = qv::api::sanitizeFilename(*safe);
    if (!again || *again != *safe) Fail("cleaning a clean name changed it", *safe);
  }
  return 0;
}
