// Gathering the figures of the Prometheus exposition and writing its text.
#include "api/metrics/prometheus.h"

#include <gperftools/malloc_extension.h>
#include <malloc.h>

#include <chrono>

#include "api/health/uptime.h"
#include "api/metrics/prometheus_text.h"
#include "db/database.h"
#include "platform/host_file.h"
#include "platform/parse_fields.h"
#include "services/system_metrics.h"

namespace qv::api {
namespace {

// Answers a scrape in two phases: HandleMetrics first collects the process files, allocator
// counters, host snapshot, database counters and build facts into one ExpositionInput, then
// BuildExposition turns that input into text without reading anything further. Process figures
// that can't be read fall back to another source or to 0, and absent host or database figures
// leave their metrics out, so the answer stays a 200. The sources reach the handler as callbacks
// in a MetricsSources, which is fixed once the handler is made.
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// The allocator reports false for a property it doesn't know. Returning nullopt then lets the
// caller tell "not available" from a real 0.
std::optional<double> AllocatorProperty(const char* name) {
  size_t v = 0;
  if (MallocExtension::instance()->GetNumericProperty(name, &v)) return static_cast<double>(v);
  return std::nullopt;
}

// ThreadsFromStat reads num_threads (field 20) of a /proc/<pid>/stat line.
std::optional<int64_t> ThreadsFromStat(std::string_view text) {
  // The command name in field 2 stands in parentheses and may itself hold spaces or ')', so
  // counting fields is reliable only after the last ')'.
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  auto f = platform::parse::Fields(text.substr(close + 1));
  // The text after ')' starts at field 3, so field 20 has index 20 - 3 = 17 and at least 18 fields
  // must be there.
  if (f.size() < 18) return std::nullopt;
  return platform::parse::I64(f[17]);
}

// A missing map or key writes nothing, so the scraper sees an absent series and not a false 0. The
// map values are in GiB and are scaled here: 2.5 becomes 2684354560 bytes.
void WriteGaugeIfPresent(std::string& out, const std::optional<std::map<std::string, double>>& m,
                         const char* key, std::string_view name, std::string_view help) {
  if (!m) return;
  auto it = m->find(key);
  if (it == m->end()) return;
  WriteMetric(out, name, "gauge", help, it->second * kGiB);
}

}  // namespace

// Each line stands alone: one without a colon, or whose first value is missing, not an integer or
// negative, is skipped and leaves its field unset. If a key came twice, the last usable line would
// win.
SelfStatus ParseSelfStatus(std::string_view text) {
  SelfStatus s;
  platform::parse::ForEachLine(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view key = line.substr(0, colon);
    auto f = platform::parse::Fields(line.substr(colon + 1));
    if (f.empty()) return;
    auto v = platform::parse::I64(f[0]);
    if (!v || *v < 0) return;
    if (key == "Threads") {
      s.threads = *v;
    } else if (key == "VmStk") {
      int64_t bytes = 0;
      // "VmStk: 132 kB" splits into "132" and "kB" and gives 132 * 1024 = 135168. A number without
      // that unit is taken as bytes.
      if (f.size() >= 2 && f[1] == "kB") {
        // A product too large for int64_t leaves stack_bytes unset; the return ends only this
        // line's callback, and later lines are still read.
        if (__builtin_mul_overflow(*v, int64_t{1024}, &bytes)) return;
      } else {
        bytes = *v;
      }
      s.stack_bytes = bytes;
    }
  });
  return s;
}

RuntimeFigures ReadRuntimeFigures(const std::string& proc_root) {
  platform::HostRoots roots{.proc = proc_root};
  RuntimeFigures r;
  SelfStatus status;
  if (auto text = platform::ReadHostFile(roots.Proc("self/status"))) {
    status = ParseSelfStatus(*text);
  }
  // The status file can supply both figures, so the stat file is opened only when the thread count
  // is still unknown.
  if (!status.threads) {
    if (auto text = platform::ReadHostFile(roots.Proc("self/stat"))) {
      status.threads = ThreadsFromStat(*text);
    }
  }
  r.os_threads = static_cast<double>(status.threads.value_or(0));
  // If neither file gives a count, os_threads is 0 but tasks is still 1, as the thread doing this
  // work exists.
  r.tasks = std::max(1.0, r.os_threads);
  r.stack_inuse_bytes = static_cast<double>(status.stack_bytes.value_or(0));

  auto in_use = AllocatorProperty("generic.current_allocated_bytes");
  auto heap = AllocatorProperty("generic.heap_size");
  // The two heap figures are taken as a pair. If either property is missing, both come from
  // mallinfo2, so in-use and obtained memory are never mixed from two different allocators.
  if (in_use && heap) {
    r.heap_inuse_bytes = *in_use;
    r.heap_sys_bytes = *heap;
  } else {
    struct mallinfo2 mi = ::mallinfo2();
    // Blocks that glibc maps directly are counted in hblkhd and not in uordblks or arena. It is
    // added to both figures; otherwise large allocations would be missing from them.
    r.heap_inuse_bytes = static_cast<double>(mi.uordblks + mi.hblkhd);
    r.heap_sys_bytes = static_cast<double>(mi.arena + mi.hblkhd);
  }
  return r;
}

// A null database gives nullopt, which drops the whole block; a database that exists but is closed
// still reports its wait counters, with `open` at 0.
std::optional<DBFigures> DBFiguresOf(const db::Database* database) {
  if (database == nullptr) return std::nullopt;
  DBFigures f;
  db::LockStats stats = database->Stats();
  f.open = database->IsOpen() ? 1 : 0;
  f.in_use = 0;
  f.idle = f.open - f.in_use;
  f.wait_count = static_cast<double>(stats.waits);
  // The floating-point duration keeps fractions of a second: a wait of 1500 ms is reported as 1.5.
  f.wait_seconds = std::chrono::duration<double>(stats.wait_time).count();
  return f;
}

// Predefined macros settle each field at compile time, so the result describes the target the
// program was built for.
BuildInfo CurrentBuildInfo() {
  BuildInfo b;
#if defined(__clang__)
  // Clang defines __GNUC__ as well, so it has to be tested first; in the other order a clang build
  // would report itself as gcc.
  b.compiler_version = "clang " __clang_version__;
#elif defined(__GNUC__)
  b.compiler_version = "gcc " __VERSION__;
#else
  b.compiler_version = "unknown";
#endif
#if defined(__linux__)
  b.os = "linux";
#else
  b.os = "unknown";
#endif
#if defined(__x86_64__)
  b.arch = "amd64";
#elif defined(__i386__)
  b.arch = "386";
#elif defined(__aarch64__)
  b.arch = "arm64";
#elif defined(__arm__)
  b.arch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  // __riscv is also defined on 32-bit targets, so the register width is tested too; a 32-bit build
  // ends up as "unknown".
  b.arch = "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  b.arch = "ppc64le";
#elif defined(__s390x__)
  b.arch = "s390x";
#else
  b.arch = "unknown";
#endif
  return b;
}

std::string BuildExposition(const ExpositionInput& in) {
  std::string out;
  out.reserve(4096);
  const RuntimeFigures& r = in.runtime;
  // The lower bound of 1 is applied again because the input may have been filled by something
  // other than ReadRuntimeFigures.
  WriteMetric(out, "quorvelane_runtime_tasks", "gauge",
              "Number of live tasks (each runs on its own thread).", std::max(1.0, r.tasks));
  WriteMetric(out, "quorvelane_runtime_os_threads", "gauge",
              "Number of operating-system threads of the process.", r.os_threads);
  WriteMetric(out, "quorvelane_runtime_heap_inuse_bytes", "gauge",
              "Heap memory in use by the program (bytes).", r.heap_inuse_bytes);
  WriteMetric(out, "quorvelane_runtime_heap_sys_bytes", "gauge",
              "Heap memory obtained from the operating system (bytes).", r.heap_sys_bytes);
  WriteMetric(out, "quorvelane_runtime_stack_inuse_bytes", "gauge",
              "Stack memory in use by the main thread (bytes).", r.stack_inuse_bytes);
  WriteMetric(out, "quorvelane_runtime_gc_cycles_total", "counter",
              "Completed garbage-collection cycles (the program has no collector).", r.gc_cycles);
  WriteMetric(out, "quorvelane_runtime_gc_pause_seconds", "gauge",
              "Total garbage-collection pause time (seconds).", r.gc_pause_seconds);

  WriteMetric(out, "quorvelane_process_uptime_seconds", "gauge", "Process uptime in seconds.",
              in.uptime_seconds);
  const models::SystemMetrics& m = in.snapshot;
  WriteMetric(out, "quorvelane_system_cpu_percent", "gauge", "System CPU usage percentage.",
              m.CPUUsage);
  WriteGaugeIfPresent(out, m.Memory, "total", "quorvelane_system_memory_total_bytes",
                      "Total system memory (bytes).");
  WriteGaugeIfPresent(out, m.Memory, "used", "quorvelane_system_memory_used_bytes",
                      "Used system memory (bytes).");
  WriteGaugeIfPresent(out, m.DiskSpace, "total", "quorvelane_system_disk_total_bytes",
                      "Total disk space (bytes).");
  WriteGaugeIfPresent(out, m.DiskSpace, "used", "quorvelane_system_disk_used_bytes",
                      "Used disk space (bytes).");

  if (in.db) {
    const DBFigures& d = *in.db;
    WriteMetric(out, "quorvelane_db_open_connections", "gauge",
                "Current open database connections.", d.open);
    WriteMetric(out, "quorvelane_db_in_use_connections", "gauge",
                "Database connections currently in use.", d.in_use);
    WriteMetric(out, "quorvelane_db_idle_connections", "gauge", "Idle database connections.",
                d.idle);
    WriteMetric(out, "quorvelane_db_wait_count_total", "counter",
                "Total waits for a database connection.", d.wait_count);
    WriteMetric(out, "quorvelane_db_wait_duration_seconds", "gauge",
                "Total time blocked waiting for a connection (seconds).", d.wait_seconds);
  }

  // WriteMetric has no parameter for labels, so this block is put together by hand. The facts are
  // in the labels and the sample is a constant 1, as in
  // quorvelane_build_info{compiler_version="gcc 12.2.0",os="linux",arch="amd64"} 1.
  out.append("# HELP quorvelane_build_info Build metadata.\n");
  out.append("# TYPE quorvelane_build_info gauge\n");
  out.append("quorvelane_build_info{compiler_version=\"")
      .append(EscapeLabelValue(in.build.compiler_version))
      .append("\",os=\"")
      .append(EscapeLabelValue(in.build.os))
      .append("\",arch=\"")
      .append(EscapeLabelValue(in.build.arch))
      .append("\"} 1\n\n");
  return out;
}

// The callbacks capture the raw pointers and not `deps`, so `deps` may go away, but the collector
// and the database must outlive the handler. The collector is dereferenced on each scrape and must
// not be null; a null database is allowed.
MetricsSources MetricsSourcesFrom(const Deps& deps) {
  MetricsSources s;
  services::MetricsCollector* collector = deps.metrics;
  db::Database* database = deps.db;
  s.snapshot = [collector] { return services::GetSystemMetricsCore(*collector); };
  s.database = [database] { return database; };
  s.uptime_seconds = [] {
    // The steady clock ignores changes to the system time, so the uptime doesn't jump or run
    // backwards when the wall clock is set.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
  };
  return s;
}

namespace {

void HandleMetrics(http::Context& c, const MetricsSources& sources) {
  ExpositionInput in;
  in.runtime = ReadRuntimeFigures(sources.proc_root);
  // Calling an empty std::function throws, so each callback is tested first. Without one, the
  // uptime is 0, the snapshot keeps its defaults and the database block is left out.
  in.uptime_seconds = sources.uptime_seconds ? sources.uptime_seconds() : 0;
  if (sources.snapshot) in.snapshot = sources.snapshot();
  in.db = DBFiguresOf(sources.database ? sources.database() : nullptr);
  in.build = CurrentBuildInfo();
  c.Data(200, kMetricsContentType, BuildExposition(in));
}

}  // namespace

http::HandlerFunc MakeHandleMetrics(MetricsSources sources) {
  // Copies of the returned handler share one const MetricsSources, so copying it doesn't copy the
  // callbacks and the path string.
  auto shared = std::make_shared<const MetricsSources>(std::move(sources));
  return [shared](http::Context& c) { HandleMetrics(c, *shared); };
}

}  // namespace qv::api
