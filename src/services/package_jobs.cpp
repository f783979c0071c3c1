// The package job runner and its table.
#include "services/package_jobs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "base/process.h"
#include "base/text.h"
#include "config/settings.h"
#include "logging/logger.h"
#include "services/lifecycle.h"

namespace qv::services {

// Runs package scripts on worker threads and keeps a table of their progress. RunPackageAction or
// TryRunPackageAction registers a record under mu_, then Start hands its serial and a private copy
// to a new thread. There RunJob finds the script, runs it, publishes a changed copy after each
// output line, calls the follow-up hooks, and removes the entry after a linger. The serial ties a
// thread to its own entry, so a replaced job can't overwrite or erase its successor's. The table
// and the thread list have separate locks, which this code never holds together.
int JobProgress(int64_t lines) {
  if (lines <= 0) return 0;
  const double n = static_cast<double>(lines);
  // The estimate climbs quickly, then flattens, since the total line count is unknown: 1 line
  // gives 10, 8 lines give 47 (47.5 cut down), 72 lines give 85.
  const double p = std::trunc(n / (n + 8) * 95);
  return static_cast<int>(std::min(95.0, p));
}

// clock_ is chosen from options_, not from the parameter, which has been moved from by then; this
// relies on options_ being declared before clock_.
PackageJobs::PackageJobs(PackageJobsOptions options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : base::SystemClock::Instance()) {
  // The defaults apply only when the caller gave no roots; a caller's list is never extended. The
  // last two are relative, so they depend on the working directory.
  if (options_.script_roots.empty()) {
    options_.script_roots.push_back("/opt/Quorvelane/packages");
    if (!options_.exe_dir.empty())
      options_.script_roots.push_back(options_.exe_dir + "/../packages");
    options_.script_roots.push_back("packages");
    options_.script_roots.push_back("../packages");
  }
  if (!options_.search_path) options_.search_path = [] { return config::ToolSearchPath(); };
  // Set up last because a context that is already stopped runs the callback right here, in the
  // constructor. Jobs started afterwards then receive a stopped token.
  on_context_stop_.emplace(options_.context,
                           std::function<void()>([this] { stop_.request_stop(); }));
}

PackageJobs::~PackageJobs() {
  stop_.request_stop();
  // Destroying the callback waits for one running on another thread, so none can touch stop_ once
  // the members start to go.
  on_context_stop_.reset();
  // mu_ must stay free during the joins, because a worker may still need it to publish its last
  // record.
  std::lock_guard<std::mutex> lock(workers_mu_);
  for (Worker& w : workers_) {
    if (w.thread.joinable()) w.thread.join();
  }
}

std::string PackageJobs::GetPackageJobStatus(std::string_view id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = jobs_.find(id);
  return it == jobs_.end() ? "" : it->second.info->Status;
}

std::optional<JobInfo> PackageJobs::GetPackageJobInfo(std::string_view id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return *it->second.info;
}

// With the first default root, action "install" and script "installpackage-nginx", the path tried
// is /opt/Quorvelane/packages/package/install/installpackage-nginx.
std::string PackageJobs::ResolvePackageScriptPath(std::string_view action,
                                                  std::string_view script_name) const {
  for (const std::string& root : options_.script_roots) {
    const std::string path =
        root + "/package/" + std::string(action) + "/" + std::string(script_name);
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) return path;
  }
  return "";
}

// The table gets its own immutable copy, while the returned one becomes the worker's working copy.
// Serials only count up, so a later job for the same id is always distinguishable.
std::pair<uint64_t, JobInfo> PackageJobs::RegisterLocked(const std::string& id,
                                                         const std::string& status) {
  const uint64_t serial = next_serial_++;
  JobInfo info;
  info.Status = status;
  info.StartedAt = clock_.Now();
  info.LastLine = "Starting...";
  jobs_[id] = Entry{serial, std::make_shared<const JobInfo>(info)};
  return {serial, std::move(info)};
}

// An earlier job of the same package isn't stopped here. Its serial no longer matches the entry,
// so its later records are dropped.
void PackageJobs::RunPackageAction(std::string_view action, std::string_view id,
                                   std::string_view script_name) {
  // Any action other than "remove" is shown as "installing".
  const std::string status = action == "remove" ? "uninstalling" : "installing";
  std::pair<uint64_t, JobInfo> job;
  {
    std::lock_guard<std::mutex> lock(mu_);
    job = RegisterLocked(std::string(id), status);
  }
  Start(std::string(action), std::string(id), std::string(script_name), job.first,
        std::move(job.second));
}

bool PackageJobs::TryRunPackageAction(std::string_view action, std::string_view id,
                                      std::string_view script_name) {
  const std::string status = action == "remove" ? "uninstalling" : "installing";
  std::pair<uint64_t, JobInfo> job;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = jobs_.find(id);
    // A "failed" entry doesn't block, so a retry may start while the old record still lingers.
    if (it != jobs_.end() &&
        (it->second.info->Status == "installing" || it->second.info->Status == "uninstalling")) {
      return false;
    }
    job = RegisterLocked(std::string(id), status);
  }
  Start(std::string(action), std::string(id), std::string(script_name), job.first,
        std::move(job.second));
  return true;
}

void PackageJobs::Start(std::string action, std::string id, std::string script_name,
                        uint64_t serial, JobInfo first) {
  logging::Default().Info("starting package action", {{"action", action}, {"package", id}});
  // Must come before the lock below, since it takes workers_mu_ itself and the mutex is not
  // recursive.
  ReapFinishedWorkers();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard<std::mutex> lock(workers_mu_);
  workers_.push_back(Worker{
      std::thread([this, action = std::move(action), id = std::move(id),
                   script_name = std::move(script_name), serial, first = std::move(first), done,
                   stop = stop_.get_token()] {
        // An exception leaving a thread's function would terminate the whole process, so it is
        // logged here instead.
        try {
          RunJob(action, id, script_name, serial, first, stop);
        } catch (const std::exception& e) {
          logging::Default().Error("package job failed", {{"package", id}, {"error", e.what()}});
        } catch (...) {
          logging::Default().Error("package job failed", {{"package", id}});
        }
        // Set as the thread's last step, so joining a worker marked done waits only for the thread
        // to wind down.
        done->store(true);
      }),
      done});
}

// Finished workers are moved to a local list under the lock and joined after it is released. The
// post-increment steps past the node before splice moves it away.
void PackageJobs::ReapFinishedWorkers() {
  std::list<Worker> finished;
  {
    std::lock_guard<std::mutex> lock(workers_mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        finished.splice(finished.end(), workers_, it++);
      } else {
        ++it;
      }
    }
  }
  for (Worker& w : finished) w.thread.join();
}

void PackageJobs::Publish(const std::string& id, uint64_t serial, const JobInfo& info) {
  // Built before locking to keep the time under mu_ short; readers see either the old record or
  // the new one.
  auto next = std::make_shared<const JobInfo>(info);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = jobs_.find(id);
  if (it != jobs_.end() && it->second.serial == serial) it->second.info = std::move(next);
}

void PackageJobs::RunJob(const std::string& action, const std::string& id,
                         const std::string& script_name, uint64_t serial, JobInfo info,
                         std::stop_token stop) {
  const logging::Logger& log = logging::Default();
  // An empty status keeps the current one, which is how a successful job stays "installing" or
  // "uninstalling" at progress 100.
  auto end_with = [&](std::string status, std::string last_line) {
    if (!status.empty()) info.Status = std::move(status);
    info.LastLine = std::move(last_line);
    info.Progress = 100;
    Publish(id, serial, info);
  };

  const std::string path = ResolvePackageScriptPath(action, script_name);
  if (path.empty()) {
    log.Error("install script not found", {{"action", action}, {"package", id}});
    end_with("failed", "Error: Script not found");
  } else {
    log.Info("executing script", {{"action", action}, {"path", path}});
    base::LineOptions line_options;
    line_options.max_line = kJobLineLimit;
    line_options.stop_at_long_line = true;
    line_options.merge_stderr = true;
    auto on_line = [&](std::string_view raw) {
      if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
      ++info.LogLines;
      const std::string_view trimmed = base::TrimSpace(raw);
      // A blank line still counts but leaves the last text: "Unpacking" followed by an empty line
      // gives LogLines 2, Progress 19 and LastLine "Unpacking".
      if (!trimmed.empty()) info.LastLine = std::string(trimmed);
      info.Progress = JobProgress(info.LogLines);
      Publish(id, serial, info);
      log.Debug("script output", {{"action", action},
                                  {"package", id},
                                  {"line", info.LogLines},
                                  {"text", std::string(raw)}});
    };
    // Passing the path to bash means the script needs no execute permission.
    const base::RunResult res =
        base::RunLines({"bash", path}, options_.search_path(), stop, on_line, line_options);
    if (!res.started) {
      log.Error("failed to start script",
                {{"action", action}, {"script", path}, {"error", res.error}});
      end_with("failed", "Error: " + res.error);
    } else if (!res.ok()) {
      log.Error("script exited with error",
                {{"action", action}, {"script", path}, {"error", res.error}});
      end_with("failed", "Error: " + res.error);
    } else {
      // The hooks run before the record ends, so readers don't see 100 while they work. Errors
      // they return are only logged, and the job still ends as "Complete!".
      if (action == "remove") {
        if (options_.clear_update_state) {
          if (auto ok = options_.clear_update_state(id); !ok) {
            log.Warn("failed to clear update state", {{"package", id}, {"error", ok.error()}});
          }
        }
      } else if (action == "install") {
        if (options_.apply_sandbox) {
          if (auto ok = options_.apply_sandbox(id); !ok) {
            log.Warn("sandbox hardening warning", {{"package", id}, {"error", ok.error()}});
          }
        }
        if (options_.refresh_update) options_.refresh_update(id);
      }
      end_with("", "Complete!");
      log.Info("script completed successfully",
               {{"action", action}, {"script", path}, {"lines", info.LogLines}});
    }
  }

  // An interrupted wait returns without erasing the entry.
  if (!InterruptibleSleep(stop, options_.linger)) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = jobs_.find(id);
    // If job 5 fails and job 6 replaces it during the linger, job 5 wakes, finds serial 6 and
    // leaves the entry alone.
    if (it != jobs_.end() && it->second.serial == serial) jobs_.erase(it);
  }
  log.Info("package action finalized", {{"action", action}, {"package", id}});
}

}  // namespace qv::services
