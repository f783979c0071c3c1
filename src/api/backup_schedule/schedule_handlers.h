// The backup schedule endpoints: the smart backup scheduler's status, and the switch between
// "manual" and "smart" mode, stored in the settings row.
//
//   GET  /admin/ai/backup/optimal-window   HandleGetOptimalWindow
//   POST /admin/ai/backup/schedule         HandleSetBackupSchedule {"mode": "manual"|"smart"}
//
// With a scheduler (deps.backup_scheduler) the answers carry its status; without one the GET
// reads the three stored columns and a switch is only stored, taking effect when a scheduler
// starts. Switching to "smart" asks the AI for a new window in the background, so the answer
// shows the window known before it. Answers are maps, written in ascending key order.
#pragma once

#include "api/deps.h"
#include "http/context.h"

namespace qv::api {

// MakeGetOptimalWindow answers 200 with "mode", "next_backup_at" (when set), "optimal_window"
// (when known) and "running".
http::HandlerFunc MakeGetOptimalWindow(const Deps& deps);

// MakeSetBackupSchedule answers 400 for a missing or other mode (the comparison is exact), 500
// when the mode cannot be stored, else 200 with "message", "mode" and the scheduler's status
// keys.
http::HandlerFunc MakeSetBackupSchedule(const Deps& deps);

}  // namespace qv::api
