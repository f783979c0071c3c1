// One recovery: restarting a failed service through its manager, recording the outcome on its
// queue row and announcing it. executeRecovery lives alone in its translation unit because the
// other program chooses its commands differently; FinishRecovery is the part both share.
#pragma once

#include <cstdint>
#include <string>

#include "base/process.h"
#include "logging/logger.h"

namespace qv::db {
class Database;
}  // namespace qv::db

namespace qv::services {

class NotificationEngine;

// HealSinks are where a recovery's outcome goes: the queue rows' database and the notification
// engine (either may be null: that part is skipped).
struct HealSinks {
  db::Database* db = nullptr;
  NotificationEngine* notifier = nullptr;
};

// executeRecovery restarts `process` of `manager` (under a 30 s limit, output collected and
// trimmed), then FinishRecovery into `sinks`. `action_id` is the queue row, 0 when none belongs
// to it. Runs in the calling thread.
void executeRecovery(const std::string& display, const std::string& process,
                     const std::string& manager, int64_t action_id, const HealSinks& sinks);

// FinishRecovery records a restart's `result`. Failure: ERROR "recovery failed" (service,
// manager, error, output), the row (when action_id > 0) marked failed with
// "error: ERR\noutput: OUT", and "qv-heal Recovery Failed" announced. Success: INFO "service
// recovered successfully" (service, process, manager), the row marked executed with the
// output, and "qv-heal Auto-Recovery" announced. Rows are marked in sinks.db, announcements go
// to sinks.notifier.
void FinishRecovery(const std::string& display, const std::string& process,
                    const std::string& manager, int64_t action_id, const base::RunResult& result,
                    const HealSinks& sinks);

// HealLog returns the worker's logger (domain "control", component "qv-heal").
logging::Logger HealLog();

}  // namespace qv::services
