// The worker's restart command with fake sudo, systemctl and pm2 on PATH: which tools run, in
// which order, and that names a shell or an option parser would read run nothing.
#include "cluster/worker_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../services/fake_tools.h"
#include "../test_support.h"

namespace qv::cluster {
namespace {

using services::testing::Call;
using services::testing::FakeTools;

TEST(WorkerCommand, RunsOnlyTheRestartItNames) {
  struct Case {
    const char* name;
    std::string type;
    std::map<std::string, std::string> params;
    const char* pm2_body;
    std::vector<Call> want;
  };
  const Case cases[] = {
      {"pm2 succeeds",
       "restart_service",
       {{"service", "app"}, {"managed_by", "pm2"}},
       "exit 0",
       {{"pm2", "restart", "app"}}},
      {"pm2 fails, then systemd",
       "restart_service",
       {{"service", "app"}, {"managed_by", "pm2"}},
       "exit 1",
       {{"pm2", "restart", "app"},
        {"sudo", "systemctl", "restart", "--", "app"},
        {"systemctl", "restart", "--", "app"}}},
      {"no manager named",
       "restart_service",
       {{"service", "nginx"}},
       "exit 0",
       {{"sudo", "systemctl", "restart", "--", "nginx"}, {"systemctl", "restart", "--", "nginx"}}},
      {"a shell list", "restart_service", {{"service", "apache2; touch x"}}, "exit 0", {}},
      {"an option", "restart_service", {{"service", "--now"}, {"managed_by", "pm2"}}, "exit 0", {}},
      {"no service", "restart_service", {}, "exit 0", {}},
      {"another type", "reboot", {{"service", "nginx"}}, "exit 0", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::LogCapture logs;
    FakeTools tools;
    tools.WriteSudo();
    tools.Write("systemctl", "exit 0");
    tools.Write("pm2", c.pm2_body);
    executeCommand({.ID = "c1", .Type = c.type, .Params = c.params});
    EXPECT_EQ(tools.Calls(), c.want);
    EXPECT_EQ(logs.WithMsg("cluster client executing command").size(), 1u);
    // The fallback follows every refused pm2 restart, a refused name included.
    const bool pm2_refused =
        c.params.count("managed_by") && (std::string(c.pm2_body) == "exit 1" || c.want.empty());
    EXPECT_EQ(logs.WithMsg("PM2 restart failed, falling back to systemd").size(),
              pm2_refused ? 1u : 0u);
    EXPECT_EQ(logs.WithMsg("Cluster client: unknown command type").size(),
              c.type == "restart_service" ? 0u : 1u);
  }
}

}  // namespace
}  // namespace qv::cluster
