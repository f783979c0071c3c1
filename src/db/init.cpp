// Start-up of the database: choosing the file, opening and tuning the connection, creating the
// base tables, applying the migrations and seeding the settings row.
#include "db/init.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "config/settings.h"
#include "db/migrate.h"
#include "db/migration_list.h"
#include "db/schema.h"
#include "logging/logger.h"

namespace qv::db {

const std::vector<std::string_view> kPragmas = {
    "PRAGMA journal_mode=WAL;",    "PRAGMA synchronous=NORMAL;", "PRAGMA busy_timeout=5000;",
    "PRAGMA cache_size=-64000;",   "PRAGMA foreign_keys=ON;",    "PRAGMA temp_store=MEMORY;",
    "PRAGMA mmap_size=268435456;",
};

std::expected<std::string, std::string> ExecutablePath() {
  char buf[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0)
    return std::unexpected(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
  // readlink writes no terminating NUL, so the string is built from the returned length.
  return std::string(buf, static_cast<size_t>(n));
}

std::expected<std::string, FatalError> ResolveDBPath(
    const std::optional<std::string>& db_path_env,
    const std::expected<std::string, std::string>& executable) {
  // An empty variable counts as unset. A given path is returned as it is, and no directory is
  // created for it.
  if (db_path_env && !db_path_env->empty()) return *db_path_env;
  if (!executable) {
    return std::unexpected(FatalError{"CRITICAL: Failed to resolve executable path for DB init: " +
                                      executable.error()});
  }
  std::string dir = base::Dirname(*executable);
  // For an executable directly under the root, `dir` is "/", and dropping it gives "/data" instead
  // of "//data".
  std::string data_dir = (dir == "/" ? "" : dir) + "/data";
  if (auto err = base::MkdirAll(data_dir, 0700)) {
    return std::unexpected(
        FatalError{"CRITICAL: Failed to create database directory at " + data_dir + ": " + *err});
  }
  std::string path = data_dir + "/quorvelane.sqlite";
  logging::Default().Info("database path anchored", {{"path", path}});
  return path;
}

std::expected<std::unique_ptr<Database>, FatalError> OpenAndMigrate(const std::string& path) {
  const auto& log = logging::Default();
  auto opened = Database::Open(path);
  if (!opened) {
    // SQLite touches the file only here; a refusal by SQLite (missing directory, no permission)
    // is the same condition as a failed first read. Only a path SQLite never saw is an open
    // failure.
    if (opened.error().code != 0) {
      return std::unexpected(
          FatalError{"Failed to ping SQLite database: " + opened.error().message});
    }
    return std::unexpected(
        FatalError{"Failed to open SQLite database at " + path + ": " + opened.error().message});
  }
  std::unique_ptr<Database> db = std::move(*opened);
  // Open does not read the file, so a file that is not a database shows up here, before the steps
  // whose errors are merely logged.
  if (auto ping = db->Ping(); !ping) {
    return std::unexpected(FatalError{"Failed to ping SQLite database: " + ping.error().message});
  }

  for (std::string_view pragma : kPragmas) {
    if (auto res = db->Exec(pragma); !res) {
      log.Warn("PRAGMA failed", {{"pragma", pragma}, {"error", res.error().message}});
    }
  }

  for (const TableDef& table : BaseTables()) {
    if (auto res = db->Exec(table.create_sql); !res) {
      log.Error("failed to create table", {{"table", table.name}, {"error", res.error().message}});
    }
  }

  for (const Migration& m : Migrations()) {
    (void)migrate(*db, m.version, m.description, m.statements);
  }

  (void)db->Exec("INSERT OR IGNORE INTO settings (id) VALUES (1)");
  log.Info("database connected", {{"path", path}});
  return db;
}

std::unique_ptr<Database> InitDB() {
  const std::optional<std::string> env = config::DBPath();
  // This placeholder error is never reported: it stays only when the variable is non-empty, and
  // ResolveDBPath then returns before looking at `executable`.
  std::expected<std::string, std::string> exe = std::unexpected(std::string("not needed"));
  if (!env || env->empty()) exe = ExecutablePath();
  auto path = ResolveDBPath(env, exe);
  // The dereferences of `path` and `db` below rely on logging::Fatal not returning.
  if (!path) logging::Fatal(path.error().message);
  auto db = OpenAndMigrate(*path);
  if (!db) logging::Fatal(db.error().message);
  return std::move(*db);
}

}  // namespace qv::db
