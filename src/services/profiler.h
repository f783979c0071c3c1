// The profiler listener: a small HTTP server on the loopback interface that serves CPU and heap
// profiles in pprof form (gperftools), a dump of the process's threads and its command line,
// under /debug/pprof/.
//
//   auto profiler = qv::services::StartProfiler();   // 127.0.0.1:6060
//   // keep `*profiler` alive for as long as it should serve
//
// Design: the listener is an http::Engine served by an http::Server of its own (one I/O
// thread, a few workers), apart from the API server. Every route answers GET only and every
// read and write has a deadline; the number of open connections is bounded. A CPU profile runs
// on a worker, which waits out its N seconds on a condition variable, so it never stalls the
// other endpoints; only one CPU profile runs at a time in the process. Stop (or the
// destructor) first wakes a profile still running, which stops, removes its file and answers
// 503 (unless its connection is closed first), then stops the server, which closes every
// connection and joins its threads. No exception leaves a thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/self_process.h"

namespace qv::services {

struct ProfilerOptions {
  std::string address = "127.0.0.1";  // must be a loopback address
  uint16_t port = 6060;               // 0 picks a free port (tests)
  int default_profile_seconds = 30;
  int max_profile_seconds = 60;
  std::string proc_root = "/proc";  // the thread dump reads <proc_root>/self/task
};

class ProfilerServer {
 public:
  ProfilerServer(const ProfilerServer&) = delete;
  ProfilerServer& operator=(const ProfilerServer&) = delete;
  ~ProfilerServer();

  // port gives the bound port; addr gives "address:port".
  uint16_t port() const;
  std::string addr() const;

  // Stop ends serving and joins the threads. Idempotent.
  void Stop();

  // Made only by StartProfiler (Impl is private to it).
  struct Impl;
  explicit ProfilerServer(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// StartProfiler binds the listener and starts its threads, then logs INFO
// "profiler listening" with `addr`. When the address is not a loopback address
// or the listener cannot be opened it logs ERROR "profiler listener failed"
// with `error` and gives that error; nothing else is affected.
[[nodiscard]] std::expected<std::unique_ptr<ProfilerServer>, std::string> StartProfiler(
    const ProfilerOptions& options = {});

// Pure parts of the endpoints, exposed for tests.

// ProfilerIndexPage gives the HTML page that lists the endpoints.
std::string ProfilerIndexPage();

// ProfileSeconds reads the "seconds" query value: missing, unparsable or not
// positive gives `def`; above `max` is an error.
[[nodiscard]] std::expected<int, std::string> ProfileSeconds(std::optional<std::string_view> value,
                                                             int def, int max);

// ThreadDump writes the thread list: a "threads: N" line, then per thread its id, name, state,
// CPU ticks, wait channel and, when known, its kernel stack.
std::string ThreadDump(const std::vector<platform::TaskInfo>& threads);

}  // namespace qv::services
