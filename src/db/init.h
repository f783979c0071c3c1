// Start-up of the database: choosing the file, opening and tuning the connection, creating the
// base tables, applying the migrations and seeding the settings row.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "db/database.h"

namespace qv::db {

// FatalError is a start-up failure that ends the process; `message` is the exact text to log.
struct FatalError {
  std::string message;
};

// ResolveDBPath picks the database file. A non-empty `db_path_env` (DB_PATH) is used unchanged
// and its directory is not created. Otherwise `executable` (the running program's path, or the
// reason it could not be found) decides: "<dir of executable>/data" is created with missing
// parents and permission 0700, "database path anchored" is logged, and the file is
// "<that dir>/quorvelane.sqlite".
[[nodiscard]] std::expected<std::string, FatalError> ResolveDBPath(
    const std::optional<std::string>& db_path_env,
    const std::expected<std::string, std::string>& executable);

// ExecutablePath reads /proc/self/exe; on failure the reason.
std::expected<std::string, std::string> ExecutablePath();

// OpenAndMigrate opens the file at `path`, checks that it is a readable database, runs the
// connection pragmas (a failure is a warning), creates the base tables (a failure is logged and
// the next table is tried), applies the migrations, seeds settings row 1 and logs "database
// connected". Fails only when the file cannot be opened or read as a database.
[[nodiscard]] std::expected<std::unique_ptr<Database>, FatalError> OpenAndMigrate(
    const std::string& path);

// kPragmas are the connection settings, in the order they run.
extern const std::vector<std::string_view> kPragmas;

// InitDB resolves the path from DB_PATH or the executable and runs OpenAndMigrate; the server's
// owner keeps the handle. Ends the process through logging::Fatal on failure.
[[nodiscard]] std::unique_ptr<Database> InitDB();

}  // namespace qv::db
