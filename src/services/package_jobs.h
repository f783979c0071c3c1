// Package jobs: a package's install or removal script run as a tracked background job, its
// progress estimated from the script's output lines, and the table of tracked jobs that the
// catalogue and the marketplace read.
//
//   PackageJobs jobs({.context = lifecycle.Context(), .exe_dir = dir});
//   if (!jobs.TryRunPackageAction("install", "nginx", "installpackage-nginx")) /* 409 */;
//   auto info = jobs.GetPackageJobInfo("nginx");   // optional<JobInfo>
//
// Design note. Producers: request handlers start jobs; each job is one thread owned by this
// object (no time limit on the script). The thread registers nothing itself: the record is
// stored before the thread starts, so a caller that answers after the start already finds it.
// The thread runs the script with its stderr merged into its stdout, publishes a new record
// for every line (records are replaced whole under the table lock, never changed in place, so
// readers always see one consistent record), ends the record, then waits the linger period
// and removes the entry only when it is still this job's (a newer job of the package keeps its
// own). Stopping: the lifecycle token or the destructor stops every job: a running script's
// process group is killed, lingering threads wake, and the destructor joins them all. Finished
// threads are joined when the next job starts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace qv::services {

// JobInfo is one package's tracked job.
struct JobInfo {
  std::string Status;  // "installing" / "uninstalling" while it runs (kept after success), or
                       // "failed"
  std::chrono::system_clock::time_point StartedAt;
  int64_t LogLines = 0;  // output lines read so far, blank ones included
  std::string LastLine;  // last non-blank line (trimmed), "Starting...", "Complete!", "Error: ..."
  int Progress = 0;      // 0..100; 100 once ended

  bool operator==(const JobInfo&) const = default;
};

// JobProgress is the progress estimate after `lines` output lines: min(95, trunc(n / (n + 8) *
// 95)), so a running job never shows more than 94.
int JobProgress(int64_t lines);

// kJobLineLimit is the longest output line counted (65,536 bytes with its line end); a longer
// one ends the counting while the script runs on.
inline constexpr size_t kJobLineLimit = 65535;

// PackageJobsOptions are the job runner's collaborators; the defaults are the server's.
struct PackageJobsOptions {
  std::stop_token context;  // its stop kills running scripts and ends lingering
  std::string exe_dir;      // "" when unknown: its script candidate is skipped
  // Script candidates are ROOT/package/ACTION/SCRIPT for each root in order; empty: the
  // server's roots (/opt/Quorvelane/packages, EXE_DIR/../packages, packages, ../packages).
  std::vector<std::string> script_roots;
  std::chrono::milliseconds linger = std::chrono::seconds(30);  // ended entry kept this long
  const base::Clock* clock = nullptr;                           // null: the system clock
  std::function<std::string()> search_path;  // where "bash" is looked up; empty: PATH now
  // Run within a successful job, in its thread: the sandbox step and the update check after an
  // install, the removal of the stored update state after a removal. Empty ones are skipped.
  std::function<std::expected<void, std::string>(const std::string& id)> apply_sandbox;
  std::function<void(const std::string& id)> refresh_update;
  std::function<std::expected<void, std::string>(const std::string& id)> clear_update_state;
};

// PackageJobs owns the job table and the job threads. Thread-safe.
class PackageJobs {
 public:
  explicit PackageJobs(PackageJobsOptions options = {});
  // The destructor stops every job (killing running scripts) and joins the threads.
  ~PackageJobs();
  PackageJobs(const PackageJobs&) = delete;
  PackageJobs& operator=(const PackageJobs&) = delete;

  // GetPackageJobStatus returns the status of the package's tracked job, "" when none.
  std::string GetPackageJobStatus(std::string_view id) const;

  // GetPackageJobInfo returns a copy of the package's tracked job, nullopt when none.
  std::optional<JobInfo> GetPackageJobInfo(std::string_view id) const;

  // ResolvePackageScriptPath returns the first existing script candidate (any kind of entry)
  // for `action` ("install", "remove") and `script_name`, or "".
  std::string ResolvePackageScriptPath(std::string_view action, std::string_view script_name) const;

  // RunPackageAction registers a new job for `id` (replacing any earlier entry), then starts
  // it in a thread of its own; the record is in the table when this returns.
  void RunPackageAction(std::string_view action, std::string_view id, std::string_view script_name);

  // TryRunPackageAction is RunPackageAction when the package's tracked job, if any, is not
  // "installing" or "uninstalling" (a job that ended well keeps that status while it lingers);
  // the check and the registration are one step under the table lock, so of two overlapping
  // calls for one package one starts a job and the other returns false.
  [[nodiscard]] bool TryRunPackageAction(std::string_view action, std::string_view id,
                                         std::string_view script_name);

 private:
  struct Entry {
    uint64_t serial = 0;
    std::shared_ptr<const JobInfo> info;
  };
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // RegisterLocked stores a fresh record for `id` under mu_ (held by the caller) and returns
  // its serial and the record.
  std::pair<uint64_t, JobInfo> RegisterLocked(const std::string& id, const std::string& status);
  void Start(std::string action, std::string id, std::string script_name, uint64_t serial,
             JobInfo first);
  void RunJob(const std::string& action, const std::string& id, const std::string& script_name,
              uint64_t serial, JobInfo info, std::stop_token stop);
  // Publish replaces the record of `id` when it is still job `serial`'s.
  void Publish(const std::string& id, uint64_t serial, const JobInfo& info);
  void ReapFinishedWorkers();

  PackageJobsOptions options_;
  const base::Clock& clock_;
  std::stop_source stop_;
  std::optional<std::stop_callback<std::function<void()>>> on_context_stop_;

  mutable std::mutex mu_;  // guards jobs_ and next_serial_
  std::map<std::string, Entry, std::less<>> jobs_;
  uint64_t next_serial_ = 1;

  std::mutex workers_mu_;  // guards workers_
  std::list<Worker> workers_;
};

}  // namespace qv::services
