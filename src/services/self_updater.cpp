// The self-updater's paths and deployment runs.
#include "services/self_updater.h"

#include <sys/stat.h>

#include <filesystem>

#include "base/process.h"
#include "db/init.h"
#include "logging/logger.h"

namespace qv::services {

// Locates the deployment script relative to the executable and runs it in background threads that
// the updater owns. StartDeployment first joins the runs that have ended, then adds a new one,
// whose thread sets its done flag as its last step; the destructor joins whatever is left. The
// list of runs is guarded by mu_, while the threads themselves only read members set in the
// constructor and so need no lock.
SelfUpdatePaths SelfUpdater::ResolvePaths() {
  auto exe = db::ExecutablePath();
  if (!exe) {
    logging::Default().Warn("Could not resolve executable path, using relative paths",
                            {{"error", exe.error()}});
    return {"../.version", "../scripts/deployment_engine.sh"};
  }
  // For an executable at /opt/app/bin/server this gives /opt/app/.version and
  // /opt/app/scripts/deployment_engine.sh. The ".." is resolved on the text alone, so neither file
  // has to exist.
  const std::filesystem::path dir = std::filesystem::path(*exe).parent_path();
  return {(dir / ".." / ".version").lexically_normal().string(),
          (dir / ".." / "scripts" / "deployment_engine.sh").lexically_normal().string()};
}

SelfUpdater::SelfUpdater(SelfUpdatePaths paths, std::chrono::milliseconds timeout,
                         std::string timeout_text)
    : paths_(std::move(paths)), timeout_(timeout), timeout_text_(std::move(timeout_text)) {}

SelfUpdater::~SelfUpdater() {
  // Holding the lock while joining cannot deadlock, because the run threads do not take mu_.
  std::lock_guard<std::mutex> lock(mu_);
  for (Run& r : runs_) {
    if (r.thread.joinable()) r.thread.join();
  }
}

bool SelfUpdater::ScriptExists() const {
  struct stat st {};
  return stat(paths_.script.c_str(), &st) == 0;
}

void SelfUpdater::ReapFinished() {
  std::list<Run> finished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = runs_.begin(); it != runs_.end();) {
      if (it->done->load()) {
        // splice moves the list node without touching the thread, and it++ steps on before the
        // node leaves runs_.
        finished.splice(finished.end(), runs_, it++);
      } else {
        ++it;
      }
    }
  }
  // Joining happens outside the lock so that other callers are not held up.
  for (Run& r : finished) r.thread.join();
}

void SelfUpdater::StartDeployment(std::string_view channel) {
  logging::Default().Info("Initiating atomic Blue/Green update sequence...",
                          {{"channel", std::string(channel)}});
  // This must come before the lock below: ReapFinished takes mu_ itself, and std::mutex is not
  // recursive.
  ReapFinished();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard<std::mutex> lock(mu_);
  runs_.push_back(
      Run{std::thread([this, channel = std::string(channel), done] {
            const logging::Logger& log = logging::Default();
            try {
              base::RunOptions options;
              options.output = base::RunOptions::Output::kInherit;
              const base::RunResult res =
                  base::Run({"/bin/bash", paths_.script, channel}, timeout_, "", options);
              if (!res.started) {
                log.Error("failed to start deployment engine", {{"error", res.error}});
              } else if (res.timed_out) {
                log.Error("deployment script killed after timeout", {{"timeout", timeout_text_}});
              } else if (!res.ok()) {
                log.Info("Deployment script finished with error", {{"error", res.error}});
              } else {
                log.Info("Deployment script finished successfully.");
              }
            } catch (const std::exception& e) {
              log.Error("failed to start deployment engine", {{"error", e.what()}});
            }
            done->store(true);
          }),
          done});
}

}  // namespace qv::services
