// The app_updates table's one store: the stored outcome of each package's update check, written
// by the update watcher and read back by the package catalogue.
//
//   db::AppUpdateStore store(*db);
//   auto outcome = store.Upsert(record);   // {changed, notify}: what the caller reports
//   auto rows = store.All();               // package name -> record
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "db/database.h"

namespace qv::db {

// PackageUpdateRecord is one stored outcome (a row of app_updates).
struct PackageUpdateRecord {
  std::string PackageName;
  std::string InstalledVersion;
  std::string LatestVersion;
  bool UpdateAvailable = false;
  std::string URL;
  std::string CheckedAt;  // RFC 3339 in UTC, whole seconds
  std::string LastError;

  bool operator==(const PackageUpdateRecord&) const = default;
};

// UpsertOutcome says what a write changed: `changed` when there was no row before or any of
// the installed and latest versions, the flag, the URL and the last error differs (the check
// time is not compared); `notify` when changed and the flag went from false (or no row) to
// true.
struct UpsertOutcome {
  bool changed = false;
  bool notify = false;
};

// AppUpdateStore reads and writes app_updates on one handle; it holds no state of its own.
class AppUpdateStore {
 public:
  explicit AppUpdateStore(Database& db) : db_(db) {}

  // Upsert reads the package's stored row and writes `record` over it (insert, or update of the
  // six other columns) in one transaction, so that two overlapping writes of the same outcome
  // report the change, and notify, only once.
  [[nodiscard]] std::expected<UpsertOutcome, Error> Upsert(const PackageUpdateRecord& record) const;

  // Delete removes the row of `package_name`; an empty name does nothing.
  [[nodiscard]] std::expected<void, Error> Delete(std::string_view package_name) const;

  // All returns every row by package name.
  [[nodiscard]] std::expected<std::map<std::string, PackageUpdateRecord>, Error> All() const;

 private:
  Database& db_;
};

}  // namespace qv::db
