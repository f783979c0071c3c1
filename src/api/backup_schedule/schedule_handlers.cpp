// The backup schedule endpoints' handlers.
#include "api/backup_schedule/schedule_handlers.h"

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "api/bind.h"
#include "api/errors.h"
#include "db/database.h"
#include "db/settings.h"
#include "http/json_bind.h"
#include "services/backup_scheduler.h"

namespace qv::api {
namespace {

using http::FieldSpec;
using http::JSONType;

// BindOrReply works from these two members: kFields describes the accepted body, and FromJSON
// converts it. A new field has to be added to both.
struct ScheduleRequest {
  static constexpr FieldSpec kFields[] = {{"mode", JSONType::kString, true}};
  static ScheduleRequest FromJSON(const nlohmann::ordered_json& body) {
    return {body["mode"].get<std::string>()};
  }
  std::string mode;
};

// Answer writes a map in ascending key order.
nlohmann::ordered_json Answer(const std::map<std::string, nlohmann::ordered_json>& map) {
  // This JSON type keeps insertion order, so filling it from the sorted map gives the ascending
  // keys: "message" comes before "mode".
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [key, value] : map) out[key] = value;
  return out;
}

// StoredStatus is the status without a scheduler, from the settings row.
services::ScheduleStatus StoredStatus(db::Database* db) {
  db::BackupScheduleState state;  // a failed read leaves all three empty
  if (db != nullptr) {
    if (auto read = db::SettingsStore(*db).ReadBackupSchedule()) state = std::move(*read);
  }
  services::ScheduleStatus status;
  status["mode"] = state.mode;
  status["running"] = false;
  // An empty or unparsable window leaves the key out of the answer altogether instead of giving it
  // a null value. The next run time is likewise left out when empty.
  if (auto window = services::ParseBackupWindow(state.optimal_window)) {
    status["optimal_window"] = window->ToJSON();
  }
  if (!state.next_run_at.empty()) status["next_backup_at"] = state.next_run_at;
  return status;
}

void GetOptimalWindow(http::Context& c, db::Database* db,
                      services::SmartBackupScheduler* scheduler) {
  // A scheduler's own status wins; the settings row is read only when there is none.
  c.JSON(200, Answer(scheduler ? scheduler->GetScheduleStatus() : StoredStatus(db)));
}

void SetBackupSchedule(http::Context& c, db::Database* db,
                       services::SmartBackupScheduler* scheduler) {
  auto req = BindOrReply<ScheduleRequest>(c);
  if (!req) return;
  if (req->mode != "manual" && req->mode != "smart") {
    return BadRequest(c, "Mode must be 'manual' or 'smart'");
  }
  // The mode is stored before the scheduler is told, so a failed write leaves the scheduler in its
  // earlier mode. A missing database counts as a failed write, even if a scheduler exists.
  std::expected<void, db::Error> stored =
      db ? db::SettingsStore(*db).SetBackupScheduleMode(req->mode)
         : std::unexpected(db::Error{std::string(db::kClosedMessage)});
  if (!stored) {
    return InternalError(c, "Failed to update schedule mode: " + stored.error().message);
  }
  std::map<std::string, nlohmann::ordered_json> out;
  out["message"] = "Backup schedule mode updated";
  out["mode"] = req->mode;
  // Without a scheduler the request still succeeds: the mode is stored, and the answer holds just
  // the message and the mode.
  if (scheduler != nullptr) {
    scheduler->SetMode(req->mode);
    // Recalculation is requested after the mode is set, and only for "smart"; a switch to "manual"
    // asks for none.
    if (req->mode == "smart") scheduler->TriggerRecalculation();
    // Status entries replace those of the same name set above, so a "mode" reported by the
    // scheduler takes the place of the requested one.
    for (auto& [key, value] : scheduler->GetScheduleStatus()) out[key] = std::move(value);
  }
  c.JSON(200, Answer(out));
}

}  // namespace

// Only the two pointers are captured, not deps itself. The scheduler may be null, and the handlers
// check for that on each request.
http::HandlerFunc MakeGetOptimalWindow(const Deps& deps) {
  return
      [db = deps.db, s = deps.backup_scheduler](http::Context& c) { GetOptimalWindow(c, db, s); };
}

http::HandlerFunc MakeSetBackupSchedule(const Deps& deps) {
  return
      [db = deps.db, s = deps.backup_scheduler](http::Context& c) { SetBackupSchedule(c, db, s); };
}

}  // namespace qv::api
