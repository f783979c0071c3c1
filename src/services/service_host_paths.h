// Where the service layer looks on the host for the pm2 program and the systemd sandbox helper,
// and which file tells it whether it runs under WSL. Tests point these into temporary trees.
#pragma once

#include <string>
#include <vector>

namespace qv::services {

// ServiceHostPaths are the host locations the service layer reads.
struct ServiceHostPaths {
  // The kernel description read by IsWSL.
  std::string proc_version = "/proc/version";
  // pm2 candidates, each a file-name pattern, tried in order before PATH.
  std::vector<std::string> pm2_candidates = {"/usr/local/bin/pm2", "/usr/bin/pm2",
                                             "/root/.nvm/versions/node/*/bin/pm2"};
  // Sandbox helper candidates (relative ones from the working directory), tried in order.
  std::vector<std::string> sandbox_helpers = {
      "/usr/local/bin/Quorvelane/system/qv-systemd-sandbox",
      "packages/system/qv-systemd-sandbox",
      "../packages/system/qv-systemd-sandbox",
  };
};

// GetServiceHostPaths returns a copy of the paths in use. Thread-safe.
ServiceHostPaths GetServiceHostPaths();

// SetServiceHostPaths replaces the paths in use (tests; the defaults serve the program).
// Thread-safe.
void SetServiceHostPaths(ServiceHostPaths paths);

}  // namespace qv::services
