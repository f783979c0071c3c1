// The file share: a flat folder on the server whose files signed-in users list and download
// and administrators upload into.
//
//   GET  /auth/fileshare                          GetFilesList
//   GET  /auth/fileshare/download/:filename       HandleDownloadFile
//   GET  /admin/fileshare/download/:filename      HandleDownloadFile
//   POST /admin/fileshare/upload                  QuotaUploadGuard, then UploadFile
//
// Every name a request gives is reduced to a base name inside the folder and checked against
// the refused extensions; uploads are capped at 50 MiB and refused when their first bytes are
// an executable's. The folder is worked out anew on every request (getUploadDir).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "api/deps.h"
#include "http/context.h"

namespace qv::api {

// kUploadLimit bounds an upload's whole body (framing included) and its file part.
inline constexpr uint64_t kUploadLimit = 52428800;

// sanitizeFilename removes NUL bytes and takes the base name (after the last "/" or "\",
// trailing separators ignored). Errors: "Invalid filename" for an empty name, ".", ".." or a
// lone separator; "File type not allowed: .EXT" when any suffix after a "." (lower-cased) is a
// refused extension (".exe", ".sh", ".py", ... 20 in all), so "notes.sh.txt" is refused too.
// The safe name keeps its letter case.
[[nodiscard]] std::expected<std::string, std::string> sanitizeFilename(std::string_view name);

// getUploadDir returns QUORVELANE_UPLOAD_DIR when it is set and exists; else the first
// existing of uploads, ../uploads, /opt/Quorvelane/uploads; else makes uploads (mode 0755; a
// failure is logged "failed to create upload directory" and the path used all the same).
std::string getUploadDir();

// saveUploadedFile makes `dir` (with parents) and sets its mode to 0750, copies `part` into a
// new file in it (mode 0666 less the file-creation mask, created exclusively, no link
// followed) and renames that over `target`: a failed copy leaves an earlier file of the name
// as it was and no partial file behind, and a symbolic link at `target` is replaced rather
// than written through. The error says which step failed.
[[nodiscard]] std::expected<void, std::string> saveUploadedFile(const std::string& dir,
                                                                const std::string& target,
                                                                const http::FileHeader& part);

// MakeGetFilesList: 200 with the folder's direct entries that are not directories, by name in
// byte order, each {"name", "size", "modTime", "extension"}; null when there are none. A folder
// that cannot be read logs "reading upload directory" and answers 500 INTERNAL_ERROR "Failed to
// read files directory".
http::HandlerFunc MakeGetFilesList(const Deps& deps);

// MakeUploadFile reads the multipart form (at most kUploadLimit bytes; past it 413
// PAYLOAD_TOO_LARGE "File exceeds maximum allowed size of 50 MB"), takes its part "file"
// (else 400 "No file uploaded or invalid payload"), checks its size (413) and name (400),
// sniffs its first 512 bytes (400 "File content type not allowed: TYPE" for an executable's)
// and saves it through a temporary file in the folder renamed over the name, so a failed copy
// keeps the earlier file and a symbolic link of that name is replaced, not written through
// (500 "Failed to save file securely"). 200 {"message": "File uploaded successfully",
// "filename"}.
http::HandlerFunc MakeUploadFile(const Deps& deps);

// MakeHandleDownloadFile: a name failing sanitizeFilename 400 with its message; no such file
// 404 NOT_FOUND "File not found"; otherwise the file as an attachment (Content-Disposition
// "attachment; filename=" + the quoted name), with ranges and conditional requests honoured.
http::HandlerFunc MakeHandleDownloadFile(const Deps& deps);

}  // namespace qv::api
