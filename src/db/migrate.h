// Applying one numbered schema migration at most once, recorded in schema_versions.
#pragma once

#include <string_view>
#include <vector>

#include "db/database.h"

namespace qv::db {

// MigrateOutcome says what migrate did; start-up does not act on it, tests do.
enum class MigrateOutcome {
  kAlreadyApplied,  // the version was recorded before; nothing ran
  kApplied,         // the statements ran (or met existing columns) and the version is recorded
  kQueryFailed,     // schema_versions could not be read; nothing ran
  kFailed,          // a statement failed; the version is not recorded
  kNotRecorded,     // the statements ran but recording the version failed
};

// migrate applies migration `version` on `db` unless schema_versions already lists it. The
// statements run one by one with no transaction around them; one that fails with "duplicate
// column name" counts as applied. Any other failure stops the migration unrecorded: statements
// already run stay in effect and the whole migration runs again at the next start. Every
// outcome is logged.
MigrateOutcome migrate(Database& db, int version, std::string_view description,
                       const std::vector<std::string_view>& statements);

}  // namespace qv::db
