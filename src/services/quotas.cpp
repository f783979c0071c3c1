// The disk quota service: script runs, the stored rows and the records built from them.
#include "services/quotas.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "config/settings.h"
#include "db/database.h"
#include "db/user_quotas.h"
#include "db/users.h"
#include "services/quota_sizes.h"

namespace qv::services {
namespace {

QuotaError Failed(std::string message) { return {QuotaErrorKind::kFailed, std::move(message)}; }

QuotaError Closed() { return Failed(std::string(db::kClosedMessage)); }

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

// The checks run from the outside in: valid JSON, an object, the member, its type, its range.
// Without the object check, an array would look like an object lacking "bytes" and count as 0.
std::expected<int64_t, std::string> ParseUsageAnswer(std::string_view output) {
  std::string why;
  auto value = base::ParseJSON(output, &why);
  if (!value) return std::unexpected(why);
  if (!value->is_object()) return std::unexpected("the answer is not a JSON object");
  auto bytes = value->find("bytes");
  if (bytes == value->end() || bytes->is_null()) return 0;
  // A number written with a fraction or exponent, such as 1.5 or 1e3, is held as floating point
  // and refused here.
  if (!bytes->is_number_integer()) return std::unexpected("\"bytes\" is not an integer");
  // The JSON library keeps large positive integers as uint64. 9223372036854775808 would turn
  // negative in the conversion below, so it is refused first.
  if (bytes->is_number_unsigned() && bytes->get<uint64_t>() > uint64_t{INT64_MAX}) {
    return std::unexpected("\"bytes\" is out of range");
  }
  return bytes->get<int64_t>();
}

std::string ResolveSystemScriptPath(std::string_view override_path, std::string_view file_name) {
  const std::string given = Trimmed(override_path);
  if (!given.empty()) return given;
  const std::string name(file_name);
  const std::string candidates[] = {"packages/system/" + name, "../packages/system/" + name,
                                    "/opt/Quorvelane/packages/system/" + name};
  for (const std::string& path : candidates) {
    // With the error_code overload, a path that can't be examined counts as absent and the search
    // goes on, instead of an exception leaving the function.
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) return path;
  }
  return candidates[0];
}

QuotaService::QuotaService(db::Database* db, QuotaOptions options)
    : db_(db), options_(std::move(options)) {}

// Each argument stays its own argv element, so a space inside one doesn't split it. A runner given
// in the options replaces base::Run but gets the same argv and deadline.
base::RunResult QuotaService::RunScript(const std::string& script,
                                        std::vector<std::string> args) const {
  std::vector<std::string> argv = {"bash", script};
  for (std::string& a : args) argv.push_back(std::move(a));
  if (options_.run) return options_.run(argv, options_.script_timeout);
  return base::Run(argv, options_.script_timeout, config::ToolSearchPath());
}

// The store's answer has two layers: the outer one fails when the query fails (kFailed), the inner
// one is empty when the query worked but found no row (kNotFound).
std::expected<QuotaService::Account, QuotaError> QuotaService::LookupUser(int64_t user_id) const {
  if (db_ == nullptr) return std::unexpected(Closed());
  auto account = db::UserStore(*db_).FindByID(user_id);
  if (!account) return std::unexpected(Failed(account.error().message));
  if (!account->has_value()) {
    return std::unexpected(QuotaError{QuotaErrorKind::kNotFound,
                                      "no rows: no user with id " + std::to_string(user_id)});
  }
  return Account{(*account)->user.ID, (*account)->user.Username};
}

std::expected<int64_t, QuotaError> QuotaService::DetectUserUsageBytes(
    std::string_view username) const {
  // The name is checked before the script path is even resolved, so a bad name starts no process.
  if (auto ok = ValidateUsername(username); !ok) {
    return std::unexpected(
        QuotaError{QuotaErrorKind::kInvalid, "DetectUserUsageBytes: " + ok.error()});
  }
  const std::string script = ResolveSystemScriptPath(config::ShowspacePathOverride(), "showspace");
  base::RunResult run = RunScript(script, {"--user", std::string(username), "--json"});
  if (!run.ok()) {
    return std::unexpected(
        Failed("showspace failed: " + run.error + " (" + Trimmed(run.output) + ")"));
  }
  auto bytes = ParseUsageAnswer(run.output);
  if (!bytes) return std::unexpected(Failed("showspace output parse failed: " + bytes.error()));
  return *bytes;
}

std::expected<void, QuotaError> QuotaService::StoreRecord(
    const models::UserQuotaRecord& record) const {
  if (db_ == nullptr) return std::unexpected(Closed());
  if (auto ok = db::UserQuotaStore(*db_).Upsert(record); !ok) {
    return std::unexpected(Failed(ok.error().message));
  }
  return {};
}

// The script runs before the row is written, so a refused quota is never recorded. The reverse
// doesn't hold: an error from StoreRecord or the final refresh comes after setdisk has already
// succeeded.
std::expected<models::UserQuotaRecord, QuotaError> QuotaService::SetQuotaForUserID(
    int64_t user_id, int64_t quota_bytes, std::string_view source, std::string_view provider,
    std::string_view external_id) const {
  auto user = LookupUser(user_id);
  if (!user) return std::unexpected(user.error());
  // DetectUserUsageBytes makes the same check, but setdisk receives the name before that call.
  if (auto ok = ValidateUsername(user->username); !ok) {
    return std::unexpected(
        QuotaError{QuotaErrorKind::kInvalid, "SetQuotaForUserID: " + ok.error()});
  }
  const std::string script = ResolveSystemScriptPath(config::SetdiskPathOverride(), "setdisk");
  // The script gets the rounded size while the row keeps the exact one: for 1610612736 bytes
  // setdisk is told "2GB" and QuotaBytes stays 1610612736.
  base::RunResult run = RunScript(
      script, {"--username", user->username, "--size", QuotaScriptSize(quota_bytes), "--json"});
  if (!run.ok()) {
    return std::unexpected(
        Failed("setdisk failed: " + run.error + " (" + Trimmed(run.output) + ")"));
  }
  // A failed measurement right after a successful quota change counts as no usage.
  auto used = DetectUserUsageBytes(user->username);
  // The record is built afresh rather than read and changed, so the source and billing fields come
  // from this call's arguments, not from an earlier row.
  models::UserQuotaRecord record;
  record.UserID = user->id;
  record.Username = user->username;
  record.QuotaBytes = quota_bytes;
  record.UsedBytes = used ? *used : 0;
  record.Status = "active";
  record.Source = std::string(source);
  record.BillingProvider = std::string(provider);
  record.BillingExternalID = std::string(external_id);
  if (auto ok = StoreRecord(record); !ok) return std::unexpected(ok.error());
  // Reads back the row just stored and measures again, so one call can run three scripts, up to 90
  // seconds with the default deadline. If that measurement fails, a nonzero quota keeps the usage
  // stored above, while a quota of 0 returns the error.
  return RefreshUserQuotaRecord(user_id);
}

// Fills in the defaults first and lets a stored row replace the whole record. It runs no script
// and writes nothing.
std::expected<models::UserQuotaRecord, QuotaError> QuotaService::StoredOrDefault(
    const Account& user) const {
  models::UserQuotaRecord record;
  record.UserID = user.id;
  record.Username = user.username;
  record.Status = "active";
  record.Source = "manual";
  if (db_ == nullptr) return std::unexpected(Closed());
  auto stored = db::UserQuotaStore(*db_).Get(user.id);
  if (!stored) return std::unexpected(Failed(stored.error().message));
  if (stored->has_value()) {
    record = std::move(**stored);
    // The name from the users table wins over the one in the quota row, so a renamed user gets the
    // current name here and in the next stored row.
    record.Username = user.username;
  }
  models::NormalizeQuotaRecord(record);
  return record;
}

// Reads the row, replaces only its usage and writes it back, which is how the quota, status and
// billing fields survive.
std::expected<models::UserQuotaRecord, QuotaError> QuotaService::RefreshUserQuotaRecord(
    int64_t user_id) const {
  auto user = LookupUser(user_id);
  if (!user) return std::unexpected(user.error());
  auto record = StoredOrDefault(*user);
  if (!record) return std::unexpected(record.error());
  auto used = DetectUserUsageBytes(user->username);
  // With a quota of 10 GB and a stored usage of 4 GB, a failed measurement keeps the 4 GB and
  // still writes the row. Without a quota the error returns before StoreRecord, so no row is
  // created.
  if (used) {
    record->UsedBytes = *used;
  } else if (record->QuotaBytes == 0) {
    return std::unexpected(used.error());
  }
  if (auto ok = StoreRecord(*record); !ok) return std::unexpected(ok.error());
  // StoredOrDefault normalized the record before the new usage was put in, so it is done again for
  // the caller.
  models::NormalizeQuotaRecord(*record);
  return record;
}

std::expected<models::UserQuotaRecord, QuotaError> QuotaService::GetUserQuotaRecord(
    int64_t user_id) const {
  auto refreshed = RefreshUserQuotaRecord(user_id);
  if (refreshed) return refreshed;
  // The refresh error alone doesn't tell a failed script from an unreadable users table, as both
  // are kFailed. Looking the user up again separates them: only a failure here is returned.
  auto user = LookupUser(user_id);
  if (!user) return std::unexpected(user.error());
  // The fallback starts no second script. Its UsedBytes is the last stored value, which may be
  // older than this call.
  auto record = StoredOrDefault(*user);
  if (record) return record;
  // The row could not be read: the start record, as for a user without one.
  models::UserQuotaRecord start;
  start.UserID = user->id;
  start.Username = user->username;
  models::NormalizeQuotaRecord(start);
  return start;
}

// Nothing is measured here, so each usage is as old as that user's last stored row.
std::expected<std::vector<models::UserQuotaRecord>, QuotaError> QuotaService::ListUserQuotaRecords()
    const {
  if (db_ == nullptr) return std::unexpected(Closed());
  auto list = db::UserQuotaStore(*db_).ListWithUsers();
  if (!list) return std::unexpected(Failed(list.error().message));
  return std::move(*list);
}

// Despite being a check, this runs showspace and normally updates the stored row, through
// GetUserQuotaRecord. If the measurement fails, the decision rests on the stored usage.
std::expected<QuotaHeadroom, QuotaError> QuotaService::HasQuotaHeadroom(
    int64_t user_id, int64_t incoming_bytes) const {
  auto record = GetUserQuotaRecord(user_id);
  if (!record) return std::unexpected(record.error());
  QuotaHeadroom out;
  out.record = std::move(*record);
  int64_t needed = 0;
  // `needed` is compared only when the addition did not overflow. With a quota of 100 and 90 used,
  // 10 incoming bytes are allowed, since filling the quota exactly is fine, and 11 are not.
  out.allowed = !out.record.Configured ||
                (!__builtin_add_overflow(out.record.UsedBytes, incoming_bytes, &needed) &&
                 out.record.QuotaBytes >= needed);
  return out;
}

}  // namespace qv::services
