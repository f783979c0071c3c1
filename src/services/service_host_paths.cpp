// The host locations of the service layer, replaced whole under a lock.
#include "services/service_host_paths.h"

#include <mutex>

namespace qv::services {

namespace {

std::mutex& Mu() {
  static auto* mu = new std::mutex();
  return *mu;
}

ServiceHostPaths& Paths() {
  static auto* paths = new ServiceHostPaths();
  return *paths;
}

}  // namespace

ServiceHostPaths GetServiceHostPaths() {
  std::lock_guard<std::mutex> lock(Mu());
  return Paths();
}

void SetServiceHostPaths(ServiceHostPaths paths) {
  std::lock_guard<std::mutex> lock(Mu());
  Paths() = std::move(paths);
}

}  // namespace qv::services
