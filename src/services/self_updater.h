// The self-updater's side on the host: where the installation keeps its version file and its
// deployment script, and the runs of that script, each in a thread of its own with the server's
// own stdout and stderr and a time limit.
//
//   SelfUpdater updater(SelfUpdater::ResolvePaths());
//   updater.StartDeployment("stable");   // returns at once; the outcome is only logged
//
// Design note. Each run is one thread owned by the updater, which runs "/bin/bash SCRIPT
// CHANNEL" in a process group of its own (stdin empty) and kills the group when the time limit
// passes. Runs are not stopped by the server's shut-down: the script is expected to replace the
// installation and restart the service itself, so it must outlive the server's own stop; its
// threads end with the process (the server leaves with _exit), and the destructor (tests) waits
// for them. Finished threads are joined when the next run starts.
#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace qv::services {

// SelfUpdatePaths are the installation's version file and deployment script.
struct SelfUpdatePaths {
  std::string version_file;
  std::string script;
};

class SelfUpdater {
 public:
  // ResolvePaths gives EXE_DIR/../.version and EXE_DIR/../scripts/deployment_engine.sh, with
  // ".." resolved; when the executable's path cannot be read it logs "Could not resolve
  // executable path, using relative paths" with "error" at WARN and gives "../.version" and
  // "../scripts/deployment_engine.sh".
  static SelfUpdatePaths ResolvePaths();

  // `timeout` is the limit of one run; `timeout_text` how the limit is named in its log line.
  explicit SelfUpdater(SelfUpdatePaths paths,
                       std::chrono::milliseconds timeout = std::chrono::minutes(10),
                       std::string timeout_text = "10m");
  ~SelfUpdater();
  SelfUpdater(const SelfUpdater&) = delete;
  SelfUpdater& operator=(const SelfUpdater&) = delete;

  const SelfUpdatePaths& paths() const { return paths_; }

  // ScriptExists tells whether the deployment script is there (any kind of entry).
  bool ScriptExists() const;

  // StartDeployment logs "Initiating atomic Blue/Green update sequence..." with "channel" and
  // starts a run in its own thread; it returns at once. The run logs "failed to start
  // deployment engine" (ERROR), "deployment script killed after timeout" with "timeout"
  // (ERROR), "Deployment script finished with error" with "error" (INFO) or "Deployment script
  // finished successfully." (INFO).
  void StartDeployment(std::string_view channel);

 private:
  struct Run {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void ReapFinished();

  SelfUpdatePaths paths_;
  std::chrono::milliseconds timeout_;
  std::string timeout_text_;
  std::mutex mu_;  // guards runs_
  std::list<Run> runs_;
};

}  // namespace qv::services
