// The offline monitor's loop.
#include "cluster/offline_monitor.h"

#include <exception>

#include "base/exception_text.h"
#include "logging/logger.h"
#include "services/ticker.h"

namespace qv::cluster {

// The lambda holds registry by reference and runs until the stop token ends Wait.
OfflineMonitor::OfflineMonitor(ClusterManager& registry, std::chrono::milliseconds period)
    : thread_([&registry, period](std::stop_token stop) {
        services::Ticker ticker(period);
        while (ticker.Wait(stop)) {
          // An exception leaving a thread's function would call std::terminate and end the
          // process, so it's caught inside the loop.
          try {
            registry.MarkSilentOffline();
          } catch (...) {
            logging::Default().Error(
                "cluster offline pass failed",
                {{"error", base::DescribeException(std::current_exception())}});
          }
        }
      }) {}

OfflineMonitor::~OfflineMonitor() { Stop(); }

void OfflineMonitor::Stop() {
  // After a first Stop the thread is no longer joinable, so the destructor's second call does
  // nothing.
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

}  // namespace qv::cluster
