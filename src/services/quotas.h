// Disk quotas: runs the host's usage script (`showspace`) and quota script (`setdisk`), and keeps
// the last known quota, usage, status and origin of every user in user_quotas.
//
//   services::QuotaService quotas(deps.db);
//   auto record = quotas.GetUserQuotaRecord(uid);   // measures the usage, stores the row
//   auto room = quotas.HasQuotaHeadroom(uid, incoming);
//
// Both scripts lie outside the program. Each is run as `bash SCRIPT ARGS...` (no shell around
// it, bash found on PATH) under a deadline, with standard output and error captured together.
// The script paths are worked out on every call (QV_SHOWSPACE_PATH / QV_SETDISK_PATH, else the
// first existing of packages/system/NAME, ../packages/system/NAME,
// /opt/Quorvelane/packages/system/NAME, else packages/system/NAME).
//
// The service holds no state besides its options: it is cheap to make per request, and calls
// for the same user from different requests may run their scripts at once (the last row
// written wins). Every call is synchronous and may take up to the script deadline per script
// run.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "models/user_quota.h"

namespace qv::db {
class Database;
}  // namespace qv::db

namespace qv::services {

// QuotaErrorKind is what a caller needs to tell quota failures apart.
enum class QuotaErrorKind {
  kNotFound,  // no such user
  kInvalid,   // a user name or size that breaks its rule
  kFailed,    // a script, its answer or the database failed
};

// QuotaError is a failed quota call; `message` is for people (and for the API's answer).
struct QuotaError {
  QuotaErrorKind kind = QuotaErrorKind::kFailed;
  std::string message;
};

// QuotaHeadroom is the outcome of an upload check.
struct QuotaHeadroom {
  bool allowed = false;
  models::UserQuotaRecord record;
};

// ScriptRunner runs one argv under a deadline (base::Run with the process search path in
// production).
using ScriptRunner =
    std::function<base::RunResult(const std::vector<std::string>&, std::chrono::milliseconds)>;

struct QuotaOptions {
  // The deadline of each script run.
  std::chrono::milliseconds script_timeout = std::chrono::seconds(30);
  // Empty: base::Run searching config::ToolSearchPath() of the moment.
  ScriptRunner run = nullptr;
};

// ResolveSystemScriptPath returns `override_path` trimmed when that is not empty (without
// checking that it exists); otherwise the first existing of packages/system/NAME,
// ../packages/system/NAME and /opt/Quorvelane/packages/system/NAME (relative to the working
// directory), or packages/system/NAME when none exists.
std::string ResolveSystemScriptPath(std::string_view override_path, std::string_view file_name);

// ParseUsageAnswer reads the usage script's whole output as {"user": ..., "bytes": N}: the
// bytes, 0 when the member is absent or null. Errors: the JSON reader's text, "the answer is
// not a JSON object", "\"bytes\" is not an integer", "\"bytes\" is out of range" (past int64).
[[nodiscard]] std::expected<int64_t, std::string> ParseUsageAnswer(std::string_view output);

class QuotaService {
 public:
  // `db` may be null: every call that needs the table then fails with "database is closed".
  explicit QuotaService(db::Database* db, QuotaOptions options = {});

  // DetectUserUsageBytes runs `showspace --user NAME --json` and returns the member "bytes"
  // of its whole output read as one JSON object (0 when the member is missing). Errors:
  // kInvalid "DetectUserUsageBytes: invalid username format: ..." before any run;
  // "showspace failed: RUN-ERROR (OUTPUT)"; "showspace output parse failed: WHY".
  [[nodiscard]] std::expected<int64_t, QuotaError> DetectUserUsageBytes(
      std::string_view username) const;

  // SetQuotaForUserID runs `setdisk --username NAME --size SIZE --json`, measures the usage
  // (a failed measurement counts as 0), stores the row with exactly `quota_bytes`, status
  // "active", `source` ("" as "manual"), `provider` and `external_id`, then returns
  // RefreshUserQuotaRecord. A failed quota script stores nothing: "setdisk failed: ...".
  // kNotFound for an unknown user id; kInvalid for a bad user name.
  [[nodiscard]] std::expected<models::UserQuotaRecord, QuotaError> SetQuotaForUserID(
      int64_t user_id, int64_t quota_bytes, std::string_view source, std::string_view provider,
      std::string_view external_id) const;

  // RefreshUserQuotaRecord measures the user's usage and stores the row (creating one for a
  // user without a quota), keeping the stored status, source and billing fields. A failed
  // measurement keeps the stored usage when the user has a quota and is returned otherwise.
  [[nodiscard]] std::expected<models::UserQuotaRecord, QuotaError> RefreshUserQuotaRecord(
      int64_t user_id) const;

  // GetUserQuotaRecord is RefreshUserQuotaRecord that, when the refresh fails for a user that
  // exists, returns the stored row (or the default record: "active", "manual", no quota)
  // without error. Fails only for an unknown user or when the users table cannot be read.
  [[nodiscard]] std::expected<models::UserQuotaRecord, QuotaError> GetUserQuotaRecord(
      int64_t user_id) const;

  // ListUserQuotaRecords returns one record per user, ascending user names, running no script
  // (db::UserQuotaStore::ListWithUsers).
  [[nodiscard]] std::expected<std::vector<models::UserQuotaRecord>, QuotaError>
  ListUserQuotaRecords() const;

  // HasQuotaHeadroom is GetUserQuotaRecord, then allowed when the record has no quota or when
  // QuotaBytes >= UsedBytes + incoming_bytes (a sum past the int64 range is not allowed). The
  // status is not looked at.
  [[nodiscard]] std::expected<QuotaHeadroom, QuotaError> HasQuotaHeadroom(
      int64_t user_id, int64_t incoming_bytes) const;

  // StoreRecord writes `record` as the user's row (db::UserQuotaStore::Upsert).
  [[nodiscard]] std::expected<void, QuotaError> StoreRecord(
      const models::UserQuotaRecord& record) const;

 private:
  struct Account {
    int64_t id = 0;
    std::string username;
  };
  std::expected<Account, QuotaError> LookupUser(int64_t user_id) const;
  std::expected<models::UserQuotaRecord, QuotaError> StoredOrDefault(const Account& user) const;
  base::RunResult RunScript(const std::string& script, std::vector<std::string> args) const;

  db::Database* db_;
  QuotaOptions options_;
};

}  // namespace qv::services
