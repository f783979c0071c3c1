// Downloading a backup file after the administrator has given their password again: the whole
// file (with byte ranges and conditional requests) or one numbered chunk.
//
//   GET /admin/backup/download/:filename   DownloadBackup
//       X-Reauth-Password: <own password>   ?chunk=N&chunk_size=BYTES (10 MiB by default)
#pragma once

#include <cstdint>
#include <optional>

#include "api/deps.h"
#include "http/context.h"

namespace qv::api {

// kDefaultChunkSize is the chunk size of a download that names none.
inline constexpr int64_t kDefaultChunkSize = 10 * 1024 * 1024;

// ChunkSpan is the byte span of a chunk: first and last byte, both inclusive.
struct ChunkSpan {
  int64_t first = 0;
  int64_t last = 0;
};

// ChunkSpanOf is chunk `index` of `chunk_size` bytes in a file of `size` bytes, or nullopt when
// it starts at or past the end (also when index × chunk_size does not fit in 64 bits). Both
// `index` and `chunk_size` must be valid (index >= 0, chunk_size >= 1).
std::optional<ChunkSpan> ChunkSpanOf(int64_t index, int64_t chunk_size, int64_t size);

// MakeDownloadBackup makes DownloadBackup over deps.db and deps.backups. In order:
//   no or empty X-Reauth-Password     403 FORBIDDEN "Re-authentication required for backup
//                                     download. Provide X-Reauth-Password header."
//   no integer user id in the context 401 UNAUTHORIZED "Invalid session"
//   no users row, or no password hash 403 FORBIDDEN "Re-authentication failed"
//   the password does not match       403 FORBIDDEN "Re-authentication failed: invalid password"
//   then the audit entry "backup_download" (target "backup"/<name as received>) is written,
//   whatever follows;
//   empty name                        400 BAD_REQUEST "Filename required"
//   the name is refused               400 BAD_REQUEST <SafeBackupPath's text>
//   no such file (or not a file)      404 NOT_FOUND "Backup file not found"
//   it cannot be opened               500 INTERNAL_ERROR "Failed to open backup file"
//   its metadata cannot be read       500 INTERNAL_ERROR "Failed to read backup metadata"
// Past the file checks X-Checksum-SHA256 (when the side file exists or can be written),
// Accept-Ranges, X-Backup-Size, Content-Type application/octet-stream and Content-Disposition
// are set on every answer. Without a non-empty "chunk" the file is served whole with byte
// ranges and conditional requests. With it:
//   "chunk" not an integer, or negative          400 BAD_REQUEST "Invalid chunk index"
//   "chunk_size" not an integer, or below 1      400 BAD_REQUEST "Invalid chunk_size"
//   the chunk starts at or past the end          416 RANGE_NOT_SATISFIABLE "Chunk out of range"
//   else 206 with the chunk's bytes and Content-Range, X-Chunk-Index, X-Chunk-Size, X-Progress.
http::HandlerFunc MakeDownloadBackup(const Deps& deps);

}  // namespace qv::api
