// The other program's background work and assistant helpers, on its own variant units: the
// cluster worker's pm2 restart without a second try, the history kept for 30 days, and the
// assistant's service names with docker among them.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "../unit/db/db_test_util.h"
#include "../unit/services/fake_tools.h"
#include "../unit/test_support.h"
#include "api/ai/proposals.h"
#include "base/rfc3339.h"
#include "cluster/worker_command.h"
#include "db/metrics_history.h"
#include "services/metrics_recorder.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using services::testing::Call;
using services::testing::FakeTools;

// pm2 decides alone, whatever its result; every other manager goes to systemd through sudo.
TEST(AltWorkerCommandTest, APm2RestartHasNoSecondTry) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> params;
    const char* pm2_body;
    std::vector<Call> want;
  };
  const Case cases[] = {
      {"pm2 succeeds",
       {{"service", "app"}, {"managed_by", "pm2"}},
       "exit 0",
       {{"pm2", "restart", "app"}}},
      {"pm2 fails",
       {{"service", "app"}, {"managed_by", "pm2"}},
       "exit 1",
       {{"pm2", "restart", "app"}}},
      {"pm2 with a refused name", {{"service", "--now"}, {"managed_by", "pm2"}}, "exit 0", {}},
      {"docker goes to systemd",
       {{"service", "web"}, {"managed_by", "docker"}},
       "exit 0",
       {{"sudo", "systemctl", "restart", "--", "web"}, {"systemctl", "restart", "--", "web"}}},
      {"no manager named",
       {{"service", "nginx"}},
       "exit 0",
       {{"sudo", "systemctl", "restart", "--", "nginx"}, {"systemctl", "restart", "--", "nginx"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    FakeTools tools;
    tools.WriteSudo();
    tools.Write("systemctl", "exit 0");
    tools.Write("pm2", c.pm2_body);
    cluster::executeCommand({.ID = "c1", .Type = "restart_service", .Params = c.params});
    EXPECT_EQ(tools.Calls(), c.want);
    EXPECT_TRUE(logs.WithMsg("PM2 restart failed, falling back to systemd").empty());
    EXPECT_EQ(logs.WithMsg("cluster client executing command").size(), 1u);
  }
}

// Rows are stored in the column's own UTC form; the prune keeps 30 days to the minute.
TEST(AltMetricsPruneTest, KeepsThirtyDays) {
  testing::LogCapture logs;
  db::testing::MigratedDB m;
  base::FakeClock clock{base::ParseRFC3339("2026-12-19T10:00:00Z")->time};
  const auto now = clock.Now();
  const std::vector<std::pair<std::chrono::system_clock::duration, double>> rows = {
      {24h * 29, 1},                // kept
      {24h * 29 + 23h + 59min, 2},  // kept
      {24h * 30 + 1min, 3},         // deleted
      {24h * 31, 4},                // deleted
      {24h * 89, 5},                // deleted (the main program would keep it)
      {1min, 6},                    // kept
  };
  for (const auto& [age, cpu] : rows) {
    ASSERT_TRUE(m.db().Exec("INSERT INTO metrics_history (timestamp, cpu_avg) VALUES (?, ?)",
                            {db::HistoryCutoff(now - age, 0), cpu}));
  }
  services::MetricsRecorder recorder({.db = &m.db(), .clock = &clock});
  recorder.pruneOldMetrics();
  std::vector<double> left;
  auto stored = m.db().Query("SELECT cpu_avg FROM metrics_history ORDER BY id");
  ASSERT_TRUE(stored);
  for (const auto& r : *stored) left.push_back(r.Double(0));
  EXPECT_EQ(left, (std::vector<double>{1, 2, 6}));
  auto lines = logs.WithMsg("pruned old entries");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["count"], 3);
  EXPECT_EQ(lines[0]["retention"], "30d");
}

TEST(AltAssistantTest, DockerIsTheSecondServiceName) {
  const std::pair<const char*, const char*> cases[] = {
      {"docker and redis", "docker"},
      {"Restart Docker please", "docker"},
      {"redis inside docker", "docker"},  // list order, not message order
      {"nginx in docker", "nginx"},
      {"postgres", "postgres"},
      {"traefik", "traefik"},
      {"nothing known", "target service"},
  };
  for (const auto& [message, want] : cases) {
    EXPECT_EQ(api::extractServiceTarget(message), want) << message;
  }
  EXPECT_EQ(api::extractProposedAction("restart it", "docker and redis")->title, "Restart docker");
}

}  // namespace
}  // namespace qv
