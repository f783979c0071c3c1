// The package catalogue: packages.json read on every call, the per-package overrides of
// package_automation.json laid over it, each package's state (its tracked job, else its lock
// file) and the stored update state of the update watcher merged in.
//
//   services::PackageCatalog catalog({.exe_dir = services::ResolveExecutableDir(),
//                                      .db = db, .jobs = &jobs});
//   auto packages = catalog.GetPackages();   // expected<vector<Package>, string>
//
// Both files are searched for along the same candidate list (an environment setting, the
// executable's config directory, the working directory's config directories, the fixed
// installation paths) and nothing is cached, so an edit takes effect on the next read.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/app_updates.h"
#include "models/package.h"

namespace qv::db {
class Database;
}  // namespace qv::db

namespace qv::services {

class PackageJobs;

// ResolveExecutableDir returns the directory of the running executable, logging "[config]
// executable dir resolved to" with "dir" at INFO; "" (and no line) when the executable's path
// cannot be read.
std::string ResolveExecutableDir();

// resolveConfigPaths returns the ordered candidates for the configuration file `file_name`:
// `env_value` (when not empty, as written), EXE_DIR/config/FILE (when `exe_dir` is known),
// config/FILE, backend/config/FILE, ../backend/config/FILE, /opt/Quorvelane/backend/config/FILE,
// ../dashboard/config/FILE, dashboard/config/FILE, /opt/Quorvelane/dashboard/config/FILE.
std::vector<std::string> resolveConfigPaths(std::string_view env_value, std::string_view exe_dir,
                                            std::string_view file_name);

// readFirstConfigFile returns the content of the first candidate that can be read whole,
// logging "[config] loaded config from" with "path"; when none can, logs "[config] WARNING:
// could not find config file; tried paths" with "paths" (both at INFO) and returns the last
// read error ("open PATH: reason", "read PATH: reason").
[[nodiscard]] std::expected<std::string, std::string> readFirstConfigFile(
    const std::vector<std::string>& paths);

// ParsePackageList decodes a catalogue text: a JSON array of packages with keys in any letter
// case (null reads as an empty list, a null entry as an empty package). Anything else, or a
// value of the wrong type, is the decoding error.
[[nodiscard]] std::expected<std::vector<models::Package>, std::string> ParsePackageList(
    std::string_view text);

// ParsePackageAutomation decodes an automation text: a JSON object from package name (exact)
// to override entry (keys in any letter case; null reads as an empty entry); nullopt when the
// text is not such an object.
std::optional<std::map<std::string, models::PackageAutomation>> ParsePackageAutomation(
    std::string_view text);

// mergePackageAutomation replaces all nine automation fields of every package that has an
// override, empty or absent values included.
void mergePackageAutomation(std::vector<models::Package>& packages,
                            const std::map<std::string, models::PackageAutomation>& overrides);

// mergePackageUpdateState copies the stored outcome of every package that has a row: installed
// and latest version, flag, check time, URL and last error.
void mergePackageUpdateState(std::vector<models::Package>& packages,
                             const std::map<std::string, db::PackageUpdateRecord>& rows);

// PackageCatalogOptions are where the catalogue reads from; the defaults are the server's.
struct PackageCatalogOptions {
  std::string exe_dir;                // "" when unknown: its candidates are skipped
  db::Database* db = nullptr;         // app_updates; null: no update state is merged
  const PackageJobs* jobs = nullptr;  // the job table; null: no job is tracked
  // The first candidates of the two files (the environment settings by default), read anew on
  // every call.
  std::function<std::string()> packages_path;
  std::function<std::string()> automation_path;
};

// PackageCatalog reads the catalogue. Thread-safe; holds no state between calls.
class PackageCatalog {
 public:
  explicit PackageCatalog(PackageCatalogOptions options = {});

  // GetPackages returns the catalogue in file order with overrides, states and update state
  // applied. Errors: "load packages.json: " + the read error, "parse packages.json: " + the
  // decoding error, each also logged as "[packages] ERROR" with "error" at INFO. A broken or
  // missing automation file only means no overrides; a failed read of app_updates only means no
  // update state.
  [[nodiscard]] std::expected<std::vector<models::Package>, std::string> GetPackages() const;

  // loadPackageAutomation returns the override map, or nullopt when the file is missing or
  // not valid.
  std::optional<std::map<std::string, models::PackageAutomation>> loadPackageAutomation() const;

  // GetPackageUpdateMap returns the stored outcomes by package name; nullopt without a
  // database or when the read fails.
  std::optional<std::map<std::string, db::PackageUpdateRecord>> GetPackageUpdateMap() const;

  const std::string& exe_dir() const { return options_.exe_dir; }

 private:
  PackageCatalogOptions options_;
};

}  // namespace qv::services
