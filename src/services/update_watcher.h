// The application update watcher: every installed catalogue package that names an update source
// is checked for a newer version (installed version from the Debian package database or the
// package's version command; latest from the APT candidate, the tags of a git repository or the
// latest GitHub release), the outcome is stored per package in app_updates, changed packages are
// reported to a callback (the hub's MARKETPLACE_UPDATE in the server) and a newly available
// update raises a notification.
//
//   AppUpdateWatcher watcher({.catalog = load, .db = db, .notifier = engine,
//                             .callback = [hub](auto names) {
//                             hub->BroadcastMarketplaceUpdates(names); }});
//   watcher.Start(lifecycle.Context());           // one pass now, then one per interval
//   watcher.RefreshPackageUpdateByID("nginx");    // one check, in the caller's thread
//
// Design note. The loop is one thread owned by the watcher: a pass at once, then one per tick of
// a services::Ticker, so ticks missed during a long pass collapse into one immediate pass. It
// stops between passes when the lifecycle token (or the destructor) asks; a pass in progress
// runs to its end. A pass checks its eligible packages in one thread each and joins them all
// before the callback runs, in the loop's thread. One lock per pass guards the list of changed
// names and serialises the notification dispatch. A single check may overlap a pass; the
// store's read-compare-write is one transaction, so an outcome is reported and notified once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/http_client.h"
#include "db/app_updates.h"
#include "models/package.h"

namespace qv::db {
class Database;
}  // namespace qv::db

namespace qv::services {

class NotificationEngine;

// kDefaultUpdateInterval is the time between passes when the setting gives none.
inline constexpr std::chrono::hours kDefaultUpdateInterval{6};

// ParseUpdateInterval reads the interval setting: trimmed, a duration text greater than zero;
// anything else (empty, 0, negative, no unit, not a duration) gives 6 hours.
std::chrono::nanoseconds ParseUpdateInterval(std::string_view text);

// ParseGitHubAPIBase reads the base-URL setting: trimmed, every trailing "/" removed;
// "https://api.github.com" when that leaves nothing.
std::string ParseGitHubAPIBase(std::string_view text);

// extractVersion returns the version in `raw` (trimmed first; "" for an empty text): with a
// custom pattern that matches, its group 1 (trimmed, also when empty) or, without groups, the
// whole match (trimmed); otherwise, and for an invalid pattern, group 1 of the default pattern
// (?i)\bv?([0-9]+(?:[._:+~-][0-9A-Za-z]+)*)\b, or "".
std::string extractVersion(std::string_view raw, std::string_view custom_pattern = "");

// normalizeVersionTokens returns every run of ASCII digits as a number, left to right (a run
// too long for 64 bits counts as the largest 64-bit number).
std::vector<uint64_t> normalizeVersionTokens(std::string_view text);

// IsRemoteVersionNewer compares the number lists position by position (a missing position
// counting 0); true when the first difference is in `remote`'s favour. False when either text
// has no number, or the lists are equal.
bool IsRemoteVersionNewer(std::string_view local, std::string_view remote);

// ParseAptCandidate reads `apt-cache policy` output: the version (extractVersion) of the first
// trimmed line beginning "Candidate:". Error "candidate version not found" when there is no
// such line or the first one holds no version.
[[nodiscard]] std::expected<std::string, std::string> ParseAptCandidate(std::string_view output);

// ParseGitHubLatestRelease reads a "latest release" answer of the GitHub API: the version of its
// tag_name (extractVersion) and its html_url ("" when absent or not a text). Errors: "decode
// GitHub release: the answer is not a JSON object", "decode GitHub release: tag_name is not a
// text", "unable to parse GitHub release tag \"TAG\"".
[[nodiscard]] std::expected<std::pair<std::string, std::string>, std::string>
ParseGitHubLatestRelease(std::string_view body);

// NewestTagVersion reads `git ls-remote --tags` output: of the lines naming "refs/tags/", the
// version (extractVersion) after the last "/" that IsRemoteVersionNewer ranks highest (the
// first of equals); "" when none holds a version.
std::string NewestTagVersion(std::string_view output);

// EligibleForCheck says whether a package's source is checked at all: "apt" with a package
// name; "github" / "git_tags" with a version command and a repository; any other non-empty
// source with a version command.
bool EligibleForCheck(const models::Package& p);

// AppUpdateWatcherOptions are the watcher's collaborators and settings; the defaults are the
// server's.
struct AppUpdateWatcherOptions {
  // The catalogue (states included); empty: every pass finds an empty catalogue.
  std::function<std::expected<std::vector<models::Package>, std::string>()> catalog;
  db::Database* db = nullptr;              // app_updates; null: nothing stored or reported
  NotificationEngine* notifier = nullptr;  // null: no notification
  // Told the names of the packages whose stored outcome changed in a pass (never empty).
  std::function<void(const std::vector<std::string>&)> callback;
  // Zero or less: from QUORVELANE_UPDATE_WATCH_INTERVAL (ParseUpdateInterval).
  std::chrono::nanoseconds interval{0};
  // Empty: from QUORVELANE_GITHUB_API_BASE_URL (ParseGitHubAPIBase).
  std::string github_api_base;
  std::chrono::milliseconds http_timeout = std::chrono::seconds(15);
  const base::Clock* clock = nullptr;  // null: the system clock (check times)
};

// AppUpdateWatcher checks packages for updates; constructible on its own (tests). Thread-safe.
class AppUpdateWatcher {
 public:
  explicit AppUpdateWatcher(AppUpdateWatcherOptions options = {});
  // The destructor stops the loop, if started, and waits for it (after its current pass).
  ~AppUpdateWatcher();
  AppUpdateWatcher(const AppUpdateWatcher&) = delete;
  AppUpdateWatcher& operator=(const AppUpdateWatcher&) = delete;

  // Start runs the loop in a thread of its own until `context` is stopped (logs "[updates]
  // Shutdown signal received, stopping update watcher"). Later calls do nothing.
  void Start(std::stop_token context);

  // RefreshInstalledPackages runs one pass over the eligible packages whose status is
  // "installed" or "running", then calls the callback once with the changed names, in the
  // order their checks finished.
  void RefreshInstalledPackages();

  // RefreshPackageUpdateByID checks the first eligible package named `id` (whatever its status)
  // in the caller's thread; notifies like a pass, never calls the callback.
  void RefreshPackageUpdateByID(std::string_view id);

  // Refresh is the outcome of one check: the record when the stored outcome changed, and
  // whether a notification is due.
  struct Refresh {
    std::optional<db::PackageUpdateRecord> changed;
    bool notify = false;
  };
  // refreshPackage checks one package and stores the outcome; the error is the store's.
  [[nodiscard]] std::expected<Refresh, std::string> refreshPackage(const models::Package& p);

  // The detectors; each gives (version[, URL]) or a failure text.
  [[nodiscard]] std::expected<std::string, std::string> detectInstalledVersion(
      const models::Package& p) const;
  [[nodiscard]] std::expected<std::pair<std::string, std::string>, std::string> detectLatestVersion(
      const models::Package& p) const;
  [[nodiscard]] std::expected<std::pair<std::string, std::string>, std::string>
  detectLatestAptVersion(const std::string& name) const;
  [[nodiscard]] std::expected<std::pair<std::string, std::string>, std::string>
  detectLatestGitHubRelease(const std::string& repo) const;
  [[nodiscard]] std::expected<std::pair<std::string, std::string>, std::string> detectLatestGitTag(
      const std::string& address, const std::string& repo) const;

  std::chrono::nanoseconds interval() const { return interval_; }
  const std::string& github_api_base() const { return github_api_base_; }

 private:
  void Loop(std::stop_token stop);
  void Notify(const models::Package& p, const db::PackageUpdateRecord& record);

  AppUpdateWatcherOptions options_;
  base::HttpClient client_;
  std::chrono::nanoseconds interval_;
  std::string github_api_base_;
  const base::Clock& clock_;
  std::stop_source stop_;
  std::optional<std::stop_callback<std::function<void()>>> on_context_stop_;
  std::thread loop_;
};

}  // namespace qv::services
