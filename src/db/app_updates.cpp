// The stored update-check outcomes: one read-compare-write per package in a transaction.
#include "db/app_updates.h"

#include <optional>

namespace qv::db {
namespace {

// FromRow reads these columns by position, so this query and kSelectAll must list them in the same
// order.
constexpr std::string_view kSelectOne =
    "SELECT package_name, installed_version, latest_version, update_available, update_url, "
    "checked_at, last_error FROM app_updates WHERE package_name = ?";
constexpr std::string_view kSelectAll =
    "SELECT package_name, installed_version, latest_version, update_available, update_url, "
    "checked_at, last_error FROM app_updates";
// package_name is the conflict key: a first outcome inserts a row, and a later one overwrites
// every other column of it.
constexpr std::string_view kUpsert =
    "INSERT INTO app_updates (package_name, installed_version, latest_version, update_available, "
    "update_url, checked_at, last_error) VALUES (?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(package_name) DO UPDATE SET installed_version = excluded.installed_version, "
    "latest_version = excluded.latest_version, update_available = excluded.update_available, "
    "update_url = excluded.update_url, checked_at = excluded.checked_at, "
    "last_error = excluded.last_error";
constexpr std::string_view kDelete = "DELETE FROM app_updates WHERE package_name = ?";

PackageUpdateRecord FromRow(const Row& row) {
  PackageUpdateRecord r;
  r.PackageName = row.Text(0);
  r.InstalledVersion = row.Text(1);
  r.LatestVersion = row.Text(2);
  r.UpdateAvailable = row.Int(3) != 0;
  r.URL = row.Text(4);
  r.CheckedAt = row.Text(5);
  r.LastError = row.Text(6);
  return r;
}

}  // namespace

// Reads the old row, writes the new one and compares the two inside one transaction, so the
// outcome describes the row that was replaced. The lambda fills outcome by reference, and it is
// returned only when the transaction succeeds.
std::expected<UpsertOutcome, Error> AppUpdateStore::Upsert(
    const PackageUpdateRecord& record) const {
  UpsertOutcome outcome;
  auto done = db_.Transaction([&](Tx& tx) -> std::expected<void, Error> {
    // This read must come before the upsert; afterwards it would return the new values and no
    // change would ever be seen.
    auto existing = tx.QueryRow(kSelectOne, {record.PackageName});
    if (!existing) return std::unexpected(existing.error());
    auto wrote =
        tx.Exec(kUpsert, {record.PackageName, record.InstalledVersion, record.LatestVersion,
                          record.UpdateAvailable, record.URL, record.CheckedAt, record.LastError});
    if (!wrote) return std::unexpected(wrote.error());
    if (!*existing) {
      // A package seen for the first time always counts as changed, but notifies only if an update
      // is available.
      outcome.changed = true;
      outcome.notify = record.UpdateAvailable;
      return {};
    }
    const PackageUpdateRecord old = FromRow(**existing);
    // CheckedAt is left out on purpose: a repeated check that finds the same result stores its new
    // time but does not count as a change.
    outcome.changed = old.InstalledVersion != record.InstalledVersion ||
                      old.LatestVersion != record.LatestVersion ||
                      old.UpdateAvailable != record.UpdateAvailable || old.URL != record.URL ||
                      old.LastError != record.LastError;
    // Notifies only when availability turns from false to true. If 1.1 was already stored as
    // available and the next check finds 1.2, changed is true but notify is false.
    outcome.notify = outcome.changed && record.UpdateAvailable && !old.UpdateAvailable;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return outcome;
}

std::expected<void, Error> AppUpdateStore::Delete(std::string_view package_name) const {
  // An empty name succeeds without running a statement.
  if (package_name.empty()) return {};
  auto res = db_.Exec(kDelete, {package_name});
  if (!res) return std::unexpected(res.error());
  return {};
}

std::expected<std::map<std::string, PackageUpdateRecord>, Error> AppUpdateStore::All() const {
  auto rows = db_.Query(kSelectAll);
  if (!rows) return std::unexpected(rows.error());
  std::map<std::string, PackageUpdateRecord> out;
  for (const Row& row : *rows) {
    PackageUpdateRecord r = FromRow(row);
    // std::move is only a cast; the record is moved by the assignment, after operator[] has used
    // PackageName as the key, so the key is read intact.
    out[r.PackageName] = std::move(r);
  }
  return out;
}

}  // namespace qv::db
