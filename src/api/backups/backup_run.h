// Taking a backup now and listing the backup files.
//
//   POST /admin/backup/run    RunBackup
//   GET  /admin/backup/list   GetBackupsList
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "api/deps.h"
#include "http/context.h"

namespace qv::api {

// MakeRunBackup makes RunBackup over deps.backups: 200 {"checksum", "filename", "message":
// "Backup completed successfully", "size", "timestamp"} with the values of PerformSystemBackup;
// its error answers 500 INTERNAL_ERROR with the error text (no service: "Backups are not
// available").
http::HandlerFunc MakeRunBackup(const Deps& deps);

// ListBackupFiles is the listing of `dir` as GetBackupsList answers it: an empty array when the
// directory cannot be read, null when it holds no qualifying entry, else one BackupFile object
// {"filename", "size", "timestamp", "checksum" (left out when it could not be had)} per regular
// entry whose extension is exactly ".sqlite", in ascending name order. A missing side file is
// written; a failing one logs ERROR "could not ensure checksum" with "path" and "error".
nlohmann::ordered_json ListBackupFiles(const std::string& dir);

// MakeGetBackupsList makes GetBackupsList: 200 with ListBackupFiles of the backup directory.
http::HandlerFunc MakeGetBackupsList(const Deps& deps);

}  // namespace qv::api
