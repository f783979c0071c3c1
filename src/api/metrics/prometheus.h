// GET /metrics for a Prometheus scraper: the process's run-time figures and uptime, host
// figures from one live snapshot, the database connection figures and a build-information
// line, in the text exposition format 0.0.4. Each request builds the whole text afresh.
//
//   engine.GET("/metrics", qv::api::HandleMetrics);   // root router, no login, no limiter
//
// A scrape takes a live snapshot, so it also moves the snapshot's rate baselines.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/deps.h"
#include "http/context.h"
#include "models/system_metrics.h"

namespace qv::db {
class Database;
}

namespace qv::api {

// kMetricsContentType is the answer's content type.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// RuntimeFigures are the process's own run-time figures. Every task of this program runs on
// an operating-system thread, so `tasks` is the thread count (at least 1). Heap figures come
// from the allocator (tcmalloc; glibc's mallinfo2 when another allocator is in place), the
// stack figure is the main thread's stack (VmStk). The program has no garbage collector: its
// collection figures are 0.
struct RuntimeFigures {
  double tasks = 1;
  double os_threads = 0;
  double heap_inuse_bytes = 0;
  double heap_sys_bytes = 0;
  double stack_inuse_bytes = 0;
  double gc_cycles = 0;
  double gc_pause_seconds = 0;
};

// SelfStatus is what the run-time block reads of /proc/self/status.
struct SelfStatus {
  std::optional<int64_t> threads;      // "Threads:"
  std::optional<int64_t> stack_bytes;  // "VmStk:" in bytes
};

// ParseSelfStatus reads the "Threads:" and "VmStk:" lines of /proc/<pid>/status text.
SelfStatus ParseSelfStatus(std::string_view text);

// ReadRuntimeFigures gathers the run-time figures of this process from <proc_root>/self and
// the allocator.
RuntimeFigures ReadRuntimeFigures(const std::string& proc_root = "/proc");

// DBFigures are the database connection figures. The program has one SQLite connection
// serialised by one lock: `open` is 1 while it is open, `in_use` is not measured and is 0,
// `idle` is open − in_use, and the waits are the callers that found the lock held.
struct DBFigures {
  double open = 0;
  double in_use = 0;
  double idle = 0;
  double wait_count = 0;
  double wait_seconds = 0;
};

// DBFiguresOf returns the figures of `db`, nullopt when `db` is null.
std::optional<DBFigures> DBFiguresOf(const db::Database* db);

// BuildInfo is what the build-information line reports: the compiler that built the
// program ("gcc 12.2.0"), the operating system ("linux") and the processor architecture in
// the usual short names ("amd64", "arm64").
struct BuildInfo {
  std::string compiler_version;
  std::string os;
  std::string arch;
};

// CurrentBuildInfo describes this build.
BuildInfo CurrentBuildInfo();

// ExpositionInput is everything one exposition text shows.
struct ExpositionInput {
  RuntimeFigures runtime;
  double uptime_seconds = 0;
  models::SystemMetrics snapshot;
  std::optional<DBFigures> db;  // nullopt: the database block is left out
  BuildInfo build;
};

// BuildExposition writes the text: the run-time block, the process uptime, the host gauges
// (the memory and disk gauges only when the snapshot's maps carry their key), the database
// block when `db` is set, and the build information, which ends the text with an empty line.
std::string BuildExposition(const ExpositionInput& in);

// MetricsSources are what HandleMetrics reads; MetricsSourcesFrom gives the server's (the
// live snapshot of deps.metrics, deps.db, the API start time, /proc).
struct MetricsSources {
  std::function<models::SystemMetrics()> snapshot;
  std::function<db::Database*()> database;
  std::function<double()> uptime_seconds;
  std::string proc_root = "/proc";
};
MetricsSources MetricsSourcesFrom(const Deps& deps);

// MakeHandleMetrics makes HandleMetrics over `sources`: it answers 200 with the exposition
// text. Never fails.
http::HandlerFunc MakeHandleMetrics(MetricsSources sources);

}  // namespace qv::api
