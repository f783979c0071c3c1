// The backup schedule routes.
#include "api/backup_schedule/routes.h"

#include "api/backup_schedule/schedule_handlers.h"

namespace qv::api {

// The handlers are built during this call and capture the database and scheduler pointers deps
// holds at that moment. Both must be set beforehand, as later changes to deps do not reach them.
std::vector<RouteRow> BackupScheduleRoutes(const Deps& deps) {
  constexpr auto kAdmin = RouteGroup::kAdmin;
  // clang-format off
  return {
      {kAdmin, "GET", "/ai/backup/optimal-window", MakeGetOptimalWindow(deps),
       {"Backup", "The smart backup schedule: mode, window and next run", "", ""}},
      {kAdmin, "POST", "/ai/backup/schedule", MakeSetBackupSchedule(deps),
       {"Backup", "Switch the backup schedule between manual and smart", "", ""}},
  };
  // clang-format on
}

}  // namespace qv::api
