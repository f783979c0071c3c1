// Applying one numbered schema migration at most once, recorded in schema_versions.
#include "db/migrate.h"

#include "logging/logger.h"

namespace qv::db {

// Runs a migration's statements in order and records its version last, so the record exists only
// once every statement has succeeded or met an existing column. The count read first decides
// whether anything runs at all.
MigrateOutcome migrate(Database& db, int version, std::string_view description,
                       const std::vector<std::string_view>& statements) {
  const auto& log = logging::Default();
  auto count = db.QueryRow("SELECT COUNT(*) FROM schema_versions WHERE version = ?", {version});
  if (!count) {
    log.Error("migration: failed to query schema_versions",
              {{"version", version}, {"error", count.error().message}});
    return MigrateOutcome::kQueryFailed;
  }
  if (*count && (*count)->Int(0) > 0) return MigrateOutcome::kAlreadyApplied;

  for (std::string_view sql : statements) {
    auto res = db.Exec(sql);
    if (res) continue;
    // Skips only this statement, not the rest: if an interrupted migration 4 had already added
    // backup_schedule_mode, its second statement still gets to add backup_optimal_window.
    if (res.error().message.find("duplicate column name") != std::string::npos) {
      log.Info("migration already applied (duplicate column)", {{"version", version}});
      continue;
    }
    log.Error("migration failed", {{"version", version}, {"error", res.error().message}});
    return MigrateOutcome::kFailed;
  }

  auto rec = db.Exec("INSERT INTO schema_versions (version, description) VALUES (?, ?)",
                     {version, description});
  if (!rec) {
    // Only a warning, since the schema change itself is in place; without the record, the next run
    // repeats the statements.
    log.Warn("migration: applied SQL but failed to record version",
             {{"version", version}, {"error", rec.error().message}});
    return MigrateOutcome::kNotRecorded;
  }
  log.Info("migration applied", {{"version", version}, {"description", description}});
  return MigrateOutcome::kApplied;
}

}  // namespace qv::db
