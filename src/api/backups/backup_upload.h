// Receiving a backup file as numbered chunks, assembling it once every chunk is there, checking
// it against an optional SHA-256 and installing it in the backup directory.
//
//   POST /admin/backup/upload/:filename?chunk=N&total=T[&checksum=HEX]   UploadBackupChunk
//        body: the raw bytes of chunk N
//
// Design note. An upload's state is its staging directory ".upload-<name>" in the backup
// directory: "upload.json" records the total and the checksum the upload was started with, and
// each chunk is one file "NNNNNN.part". A chunk is streamed to "NNNNNN.part.tmp" outside the
// lock and renamed to ".part" only once its body is whole, so a chunk still arriving is never
// counted or assembled; a failed or empty body removes its file. Then, under the service's
// upload lock (held until the answer is written), the ".part" files are counted and, when all
// are there, joined into "<target>.uploading", checked and renamed onto the target. A request
// whose total differs from the recorded one, or whose checksum differs from a recorded one,
// belongs to a new upload: the staging directory is emptied first, so chunks left by an
// abandoned upload of the same name never join a later file.
#pragma once

#include "api/deps.h"
#include "http/context.h"

namespace qv::api {

// MakeUploadBackupChunk makes UploadBackupChunk over deps.backups. Answers, in order:
//   empty name                                400 BAD_REQUEST "Filename required"
//   "chunk" missing, not an integer, negative 400 "chunk query must be a non-negative integer"
//   "total" missing, not an integer, below 1  400 "total query must be a positive integer"
//   the backup directory cannot be made       500 "Failed to prepare backup directory"
//   the name is refused                       400 <SafeBackupPath's text>
//   the staging directory cannot be made      500 "Failed to prepare upload staging directory"
//   the chunk file cannot be created          500 "Failed to create chunk file"
//   the body fails or is empty                400 "Failed to persist chunk payload"
//   the staging directory cannot be read      500 "Failed to inspect upload state"
//   fewer chunks than "total"                 200 {"complete": false, "filename", "message":
//                                             "Chunk received", "progress", "received", "total"}
//   assembly, checksum, install failures      as the table of the feature says (500s; 400
//                                             "Missing chunk N"; the bare 400 {"actual",
//                                             "error": "Checksum verification failed",
//                                             "expected"} on a checksum mismatch)
//   installed                                 200 {"checksum", "complete": true, "filename",
//                                             "message": "Chunked upload completed", "progress":
//                                             100, "received", "size", "timestamp", "total"}
http::HandlerFunc MakeUploadBackupChunk(const Deps& deps);

}  // namespace qv::api
