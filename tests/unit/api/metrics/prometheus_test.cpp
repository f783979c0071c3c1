// The Prometheus exposition: its order and forms on fixed figures, the optional gauges and
// the database block, the run-time figures of this process, the handler's answer, and a check
// of the real output by promtool when it is installed.
#include "api/metrics/prometheus.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "../../test_support.h"
#include "base/process.h"
#include "config/settings.h"
#include "db/database.h"
#include "http/engine.h"
#include "services/system_metrics.h"

namespace qv::api {
namespace {

// Checks the metrics text at three levels: BuildExposition on fixed input, the functions that read
// figures from the process and a database, and the handler mounted on an engine. SampleInput
// supplies the shared figures; tests change one part of it and search the text for the effect.
// Scrape sends one request through a handler built on MetricsSources, whose callbacks a test can
// replace with fixed answers. PromtoolCheck hands the text to the external tool, and the tests
// that depend on it skip when the tool is not found.
constexpr double kGiB = 1024.0 * 1024 * 1024;

// Leaves db unset, so the database block is absent until a test fills it in. Memory and disk
// figures are in GiB and the exposition converts them to bytes: a used value of 4.5 becomes 4.5 *
// 1024^3 = 4831838208, printed as 4.831838208e+09.
ExpositionInput SampleInput() {
  ExpositionInput in;
  // Positional values, in the order in which the golden text prints the runtime metrics; a field
  // inserted or moved in the struct would shift them. 135168 is 132 KiB.
  in.runtime = {12, 12, 1048576, 4194304, 135168, 0, 0};
  in.uptime_seconds = 3600.25;
  in.snapshot.CPUUsage = 12.5;
  in.snapshot.Memory = std::map<std::string, double>{{"total", 16}, {"used", 4.5}};
  // The "free" key has no gauge of its own: the golden text shows only total and used.
  in.snapshot.DiskSpace = std::map<std::string, double>{{"total", 100}, {"used", 40}, {"free", 60}};
  in.build = {"gcc 12.2.0", "linux", "amd64"};
  return in;
}

TEST(ApiPrometheusExpositionTest, GoldenTextWithDatabase) {
  ExpositionInput in = SampleInput();
  // Also positional: open, in use, idle, wait count, then seconds waited. The last is small enough
  // to need exponent notation, 1.25e-05.
  in.db = DBFigures{1, 0, 1, 7, 0.0000125};
  // Compares the whole text, so metric order, help wording, types and the blank line after each
  // block are fixed together; a new or reworded metric must be entered here too. The figures cover
  // both number forms: 135168 has decimal exponent 5 and stays plain, while 1048576 has exponent 6
  // and becomes 1.048576e+06.
  EXPECT_EQ(BuildExposition(in),
            "# HELP quorvelane_runtime_tasks Number of live tasks (each runs on its own thread).\n"
            "# TYPE quorvelane_runtime_tasks gauge\nquorvelane_runtime_tasks 12\n\n"
            "# HELP quorvelane_runtime_os_threads Number of operating-system threads of the "
            "process.\n"
            "# TYPE quorvelane_runtime_os_threads gauge\nquorvelane_runtime_os_threads 12\n\n"
            "# HELP quorvelane_runtime_heap_inuse_bytes Heap memory in use by the program "
            "(bytes).\n"
            "# TYPE quorvelane_runtime_heap_inuse_bytes gauge\n"
            "quorvelane_runtime_heap_inuse_bytes 1.048576e+06\n\n"
            "# HELP quorvelane_runtime_heap_sys_bytes Heap memory obtained from the operating "
            "system (bytes).\n"
            "# TYPE quorvelane_runtime_heap_sys_bytes gauge\n"
            "quorvelane_runtime_heap_sys_bytes 4.194304e+06\n\n"
            "# HELP quorvelane_runtime_stack_inuse_bytes Stack memory in use by the main thread "
            "(bytes).\n"
            "# TYPE quorvelane_runtime_stack_inuse_bytes gauge\n"
            "quorvelane_runtime_stack_inuse_bytes 135168\n\n"
            "# HELP quorvelane_runtime_gc_cycles_total Completed garbage-collection cycles (the "
            "program has no collector).\n"
            "# TYPE quorvelane_runtime_gc_cycles_total counter\n"
            "quorvelane_runtime_gc_cycles_total 0\n\n"
            "# HELP quorvelane_runtime_gc_pause_seconds Total garbage-collection pause time "
            "(seconds).\n"
            "# TYPE quorvelane_runtime_gc_pause_seconds gauge\n"
            "quorvelane_runtime_gc_pause_seconds 0\n\n"
            "# HELP quorvelane_process_uptime_seconds Process uptime in seconds.\n"
            "# TYPE quorvelane_process_uptime_seconds gauge\n"
            "quorvelane_process_uptime_seconds 3600.25\n\n"
            "# HELP quorvelane_system_cpu_percent System CPU usage percentage.\n"
            "# TYPE quorvelane_system_cpu_percent gauge\nquorvelane_system_cpu_percent 12.5\n\n"
            "# HELP quorvelane_system_memory_total_bytes Total system memory (bytes).\n"
            "# TYPE quorvelane_system_memory_total_bytes gauge\n"
            "quorvelane_system_memory_total_bytes 1.7179869184e+10\n\n"
            "# HELP quorvelane_system_memory_used_bytes Used system memory (bytes).\n"
            "# TYPE quorvelane_system_memory_used_bytes gauge\n"
            "quorvelane_system_memory_used_bytes 4.831838208e+09\n\n"
            "# HELP quorvelane_system_disk_total_bytes Total disk space (bytes).\n"
            "# TYPE quorvelane_system_disk_total_bytes gauge\n"
            "quorvelane_system_disk_total_bytes 1.073741824e+11\n\n"
            "# HELP quorvelane_system_disk_used_bytes Used disk space (bytes).\n"
            "# TYPE quorvelane_system_disk_used_bytes gauge\n"
            "quorvelane_system_disk_used_bytes 4.294967296e+10\n\n"
            "# HELP quorvelane_db_open_connections Current open database connections.\n"
            "# TYPE quorvelane_db_open_connections gauge\nquorvelane_db_open_connections 1\n\n"
            "# HELP quorvelane_db_in_use_connections Database connections currently in use.\n"
            "# TYPE quorvelane_db_in_use_connections gauge\n"
            "quorvelane_db_in_use_connections 0\n\n"
            "# HELP quorvelane_db_idle_connections Idle database connections.\n"
            "# TYPE quorvelane_db_idle_connections gauge\nquorvelane_db_idle_connections 1\n\n"
            "# HELP quorvelane_db_wait_count_total Total waits for a database connection.\n"
            "# TYPE quorvelane_db_wait_count_total counter\nquorvelane_db_wait_count_total 7\n\n"
            "# HELP quorvelane_db_wait_duration_seconds Total time blocked waiting for a "
            "connection (seconds).\n"
            "# TYPE quorvelane_db_wait_duration_seconds gauge\n"
            "quorvelane_db_wait_duration_seconds 1.25e-05\n\n"
            "# HELP quorvelane_build_info Build metadata.\n"
            "# TYPE quorvelane_build_info gauge\n"
            "quorvelane_build_info{compiler_version=\"gcc 12.2.0\",os=\"linux\",arch=\"amd64\"} "
            "1\n\n");
}

TEST(ApiPrometheusExpositionTest, WithoutDatabaseDiskGaugesLeadToBuildInfo) {
  std::string text = BuildExposition(SampleInput());
  EXPECT_EQ(text.find("quorvelane_db_"), std::string::npos);
  // The searched text runs from the last disk sample into the build header, which proves that
  // nothing was written between them when the database block is left out.
  EXPECT_NE(text.find("quorvelane_system_disk_used_bytes 4.294967296e+10\n\n"
                      "# HELP quorvelane_build_info Build metadata.\n"),
            std::string::npos);
  // The build info sample closes the text, including its blank line.
  ASSERT_TRUE(text.ends_with("\"} 1\n\n"));
}

TEST(ApiPrometheusExpositionTest, GaugesOnlyForPresentKeys) {
  struct Row {
    const char* name;
    // nullopt means that the snapshot has no map at all, which differs from a map that lacks a
    // key. Either way the gauge must be left out rather than written as 0.
    std::optional<std::map<std::string, double>> memory, disk;
    std::vector<const char*> present, absent;
  };
  const Row rows[] = {
      {"no maps",
       std::nullopt,
       std::nullopt,
       {},
       {"memory_total", "memory_used", "disk_total", "disk_used"}},
      {"used keys only",
       std::map<std::string, double>{{"used", 1}},
       std::map<std::string, double>{{"used", 2}},
       {"memory_used", "disk_used"},
       {"memory_total", "disk_total"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ExpositionInput in = SampleInput();
    in.snapshot.Memory = r.memory;
    in.snapshot.DiskSpace = r.disk;
    std::string text = BuildExposition(in);
    for (const char* p : r.present) {
      // Table entries are the middle part of the name: "memory_used" becomes
      // "quorvelane_system_memory_used_bytes".
      EXPECT_NE(text.find(std::string("quorvelane_system_") + p + "_bytes "), std::string::npos)
          << p;
    }
    for (const char* a : r.absent) {
      // Looks for the bare name, so a HELP or TYPE line left without its sample would count as
      // present as well.
      EXPECT_EQ(text.find(std::string("quorvelane_system_") + a + "_bytes"), std::string::npos)
          << a;
    }
    // The snapshot carries no memory or disk percentage, so neither gauge is written.
    EXPECT_EQ(text.find("quorvelane_system_memory_percent"), std::string::npos);
    EXPECT_EQ(text.find("quorvelane_system_disk_percent"), std::string::npos);
  }
}

TEST(ApiPrometheusExpositionTest, TasksNeverBelowOne) {
  ExpositionInput in = SampleInput();
  in.runtime.tasks = 0;
  // BuildExposition itself raises the 0 to 1. The newlines tie the match to a complete sample
  // line: without the last one, a value such as 12 would match too.
  EXPECT_NE(BuildExposition(in).find("\nquorvelane_runtime_tasks 1\n"), std::string::npos);
}

TEST(ApiPrometheusRuntimeTest, ParseSelfStatusTable) {
  auto s = ParseSelfStatus("Name:\tquorvelane\nVmStk:\t     132 kB\nThreads:\t9\n");
  EXPECT_EQ(s.threads, 9);
  // The kB of the status text are units of 1024 bytes, so 132 kB gives 135168.
  EXPECT_EQ(s.stack_bytes, 132 * 1024);
  // A field that is there but has no readable number gives nullopt, the same as a missing one, and
  // not a 0 that could pass for a measurement.
  auto damaged = ParseSelfStatus("Threads:\tmany\nVmStk:\n");
  EXPECT_EQ(damaged.threads, std::nullopt);
  EXPECT_EQ(damaged.stack_bytes, std::nullopt);
}

TEST(ApiPrometheusRuntimeTest, FiguresOfThisProcess) {
  // Real figures differ from run to run, so only lower bounds and relations are checked. The two
  // collector figures are the exception and must be exactly 0.
  RuntimeFigures r = ReadRuntimeFigures();
  EXPECT_GE(r.os_threads, 1);
  EXPECT_GE(r.tasks, 1);
  EXPECT_GT(r.heap_inuse_bytes, 0);
  EXPECT_GE(r.heap_sys_bytes, r.heap_inuse_bytes);
  EXPECT_GT(r.stack_inuse_bytes, 0);
  EXPECT_EQ(r.gc_cycles, 0);
  EXPECT_EQ(r.gc_pause_seconds, 0);
  // Without /proc the thread figures fall back to one task.
  RuntimeFigures none = ReadRuntimeFigures("/nonexistent-qv-proc");
  EXPECT_EQ(none.os_threads, 0);
  EXPECT_EQ(none.tasks, 1);
}

TEST(ApiPrometheusRuntimeTest, DatabaseFigures) {
  // No database gives no figures at all, and that empty optional is what keeps the database block
  // out of the exposition.
  EXPECT_EQ(DBFiguresOf(nullptr).has_value(), false);
  qv::testing::TempDir dir("prom-db");  // outlives the database in it
  auto database = db::Database::Open(dir.File("t.db"));
  ASSERT_TRUE(database);
  ASSERT_TRUE((*database)->Exec("CREATE TABLE t (x)"));
  // With the statement finished, its one connection is counted as both open and idle.
  auto open = DBFiguresOf(database->get());
  ASSERT_TRUE(open);
  EXPECT_EQ(open->open, 1);
  EXPECT_EQ(open->idle, 1);
  (*database)->Close();
  // A closed database is not the same as no database: figures are still returned, with both counts
  // down to 0.
  auto closed = DBFiguresOf(database->get());
  EXPECT_EQ(closed->open, 0);
  EXPECT_EQ(closed->idle, 0);
}

TEST(ApiPrometheusRuntimeTest, BuildInfoOfThisBuild) {
  BuildInfo b = CurrentBuildInfo();
  EXPECT_FALSE(b.compiler_version.empty());
  EXPECT_EQ(b.os, "linux");
#if defined(__x86_64__)
  // Expects the label "amd64", not the "x86_64" of the compiler macro. On other architectures the
  // check is compiled out and the label is not pinned.
  EXPECT_EQ(b.arch, "amd64");
#endif
}

// Builds a new engine and handler at each call, so a test may change the sources between two calls
// and have the next scrape use them.
http::Response Scrape(const MetricsSources& sources) {
  http::Engine engine;
  engine.GET("/metrics", MakeHandleMetrics(sources));
  http::Request req;
  req.method = "GET";
  req.target = "/metrics";
  return engine.Handle(req);
}

TEST(ApiPrometheusHandlerTest, AnswersTextWithSnapshotFigures) {
  MetricsSources sources;
  // Sets nothing but the memory map, so the handler also has to cope with a snapshot that has no
  // disk figures.
  sources.snapshot = [] {
    models::SystemMetrics m;
    m.Memory = std::map<std::string, double>{{"total", 16}, {"used", 8}};
    return m;
  };
  // A null handle makes the handler leave out the database block.
  sources.database = [] { return static_cast<db::Database*>(nullptr); };
  sources.uptime_seconds = [] { return 1.5; };
  http::Response r = Scrape(sources);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), kMetricsContentType);
  std::string body = r.BodyText();
  // 16 GiB is 17179869184 bytes. The leading newline makes the match start at a sample line, since
  // HELP and TYPE lines put other text before the name.
  EXPECT_NE(body.find("\nquorvelane_system_memory_total_bytes 1.7179869184e+10\n"),
            std::string::npos);
  EXPECT_NE(body.find("\nquorvelane_process_uptime_seconds 1.5\n"), std::string::npos);
  EXPECT_TRUE(body.ends_with("} 1\n\n"));
}

// PromtoolCheck runs `promtool check metrics` on `text`; nullopt when promtool is not
// installed. Returns the exit code and the tool's output.
std::optional<std::pair<int, std::string>> PromtoolCheck(const std::string& text) {
  // Looked up first because a shell that cannot find the tool also ends with a non-zero code,
  // which would look like a rejected exposition.
  if (base::LookPath("promtool", config::ToolSearchPath()).empty()) return std::nullopt;
  qv::testing::TempDir dir("promtool");
  // The text goes through a file because the tool reads standard input. "2>&1" has to follow the
  // output redirection: the other way round, error messages would go to the terminal and be
  // missing from the returned output.
  std::string cmd = "promtool check metrics < " + dir.Write("in.txt", text) + " > " +
                    dir.File("out.txt") + " 2>&1";
  int status = std::system(cmd.c_str());
  std::stringstream out;
  out << std::ifstream(dir.File("out.txt")).rdbuf();
  // std::system returns a wait status, not an exit code; on Linux an exit code of 1 arrives as
  // 256. A command that did not exit normally, for example one killed by a signal, is reported as
  // -1.
  return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, out.str());
}

TEST(ApiPrometheusPromtoolTest, RealExpositionPassesPromtool) {
  // Skips before any database or collector is set up. It also means that the nullopt of
  // PromtoolCheck is not expected further down, where ASSERT_TRUE treats it as a failure.
  if (base::LookPath("promtool", config::ToolSearchPath()).empty()) GTEST_SKIP() << "promtool is not installed";
  qv::testing::TempDir dir("prom-db");  // outlives the database in it
  auto database = db::Database::Open(dir.File("t.db"));
  ASSERT_TRUE(database);
  db::Database* handle = database->get();

  services::MetricsCollector collector;
  // Database and collector are passed by address, so both are declared before the sources and stay
  // alive through each scrape.
  MetricsSources live = MetricsSourcesFrom(Deps{.db = handle, .metrics = &collector});
  // The order matters: the second pass replaces the database callback for good, so with false
  // first both passes would run without a database.
  for (bool with_db : {true, false}) {
    SCOPED_TRACE(with_db ? "with database" : "without database");
    if (!with_db) live.database = [] { return static_cast<db::Database*>(nullptr); };
    std::string body = Scrape(live).BodyText();
    auto result = PromtoolCheck(body);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->first, 0) << result->second << "\n---\n" << body;
  }
}

TEST(ApiPrometheusPromtoolTest, PromtoolRejectsBrokenText) {
  // Guards the check above: promtool must fail on a damaged exposition.
  auto result = PromtoolCheck("# TYPE x gauge\nx not-a-number\n");
  // Here the missing tool is recognised by the empty result, as there is no costly setup to avoid.
  if (!result) GTEST_SKIP() << "promtool is not installed";
  EXPECT_NE(result->first, 0);
}

}  // namespace
}  // namespace qv::api
