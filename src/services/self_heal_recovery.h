// One recovery: restarting a failed service through its manager, recording the outcome on its
// queue row and announcing it. executeRecovery lives alone in its translation unit because the
// other program chooses its commands differently; FinishRecovery is the part both share.
#pragma once

#include <cstdint>
#include <string>

#include "base/process.h"
#include "logging/logger.h"

namespace qv::services {

class NotificationEngine;

// executeRecovery restarts `process` of `manager` (under a 30 s limit, output collected and
// trimmed), then FinishRecovery with `notifier`. `action_id` is the queue row, 0 when none
// belongs to it. Runs in the calling thread.
void executeRecovery(const std::string& display, const std::string& process,
                     const std::string& manager, int64_t action_id, NotificationEngine* notifier);

// FinishRecovery records a restart's `result`. Failure: ERROR "recovery failed" (service,
// manager, error, output), the row (when action_id > 0) marked failed with
// "error: ERR\noutput: OUT", and "qv-heal Recovery Failed" announced. Success: INFO "service
// recovered successfully" (service, process, manager), the row marked executed with the
// output, and "qv-heal Auto-Recovery" announced. Announcements go to `notifier` (none when
// null).
void FinishRecovery(const std::string& display, const std::string& process,
                    const std::string& manager, int64_t action_id, const base::RunResult& result,
                    NotificationEngine* notifier);

// HealLog returns the worker's logger (domain "control", component "qv-heal").
logging::Logger HealLog();

}  // namespace qv::services
