// Tests of the tool commands: the exact argv each one passes (operands after "--", verbatim,
// never through a shell) and the time-out that ends a tool that hangs.
#include "services/service_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "fake_tools.h"

namespace qv::services {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::FakeTools;

// Each row pairs one wrapper with the full argv it must produce, tool name first. Whole call lists
// are compared, so an extra, missing or reordered argument fails the row, and so does an extra
// process.
TEST(ServicesControlCommandsTest, ArgvOfEveryCommand) {
  FakeTools tools;
  for (const char* tool :
       {"systemctl", "pm2", "which", "docker", "dpkg-query", "apt-cache", "git", "bash"}) {
    tools.Write(tool, "exit 0");
  }
  // The fake sudo runs the command it is given, which is why the sudo row expects two records: the
  // sudo call with "systemctl" as its first argument, then the systemctl call itself.
  tools.WriteSudo();
  // The wrappers get this full path, yet the expected calls say just "pm2": a call is recorded
  // under the tool's base name, whichever way it was started.
  const std::string pm2 = tools.File("pm2");
  // A hostile operand stays one argument after "--", with nothing expanded.
  const std::string odd = "-x; $(touch " + tools.File("pwned") + ") `id` *";

  struct Row {
    const char* name;
    // The lambdas that use odd and pm2 capture them by reference, so the rows must not outlive the
    // test body.
    std::function<base::RunResult()> run;
    std::vector<Call> want;
  } rows[] = {
      {"is-active",
       [&] { return SystemctlIsActive(odd); },
       {{"systemctl", "is-active", "--", odd}}},
      {"is-failed",
       [&] { return SystemctlIsFailed("apache2"); },
       {{"systemctl", "is-failed", "--", "apache2"}}},
      {"show",
       [&] { return SystemctlShowActiveEnterTimestamp("apache2"); },
       {{"systemctl", "show", "-p", "ActiveEnterTimestamp", "--", "apache2"}}},
      {"sudo systemctl",
       [&] { return SudoSystemctl("restart", "quorvelane-api"); },
       {{"sudo", "systemctl", "restart", "--", "quorvelane-api"},
        {"systemctl", "restart", "--", "quorvelane-api"}}},
      {"systemctl restart",
       [&] { return SystemctlRestart("apache2"); },
       {{"systemctl", "restart", "--", "apache2"}}},
      {"pm2 action",
       [&] { return PM2Action(pm2, "stop", "quorvelane-api"); },
       {{"pm2", "stop", "quorvelane-api"}}},
      {"pm2 restart", [&] { return PM2Restart(pm2, "web"); }, {{"pm2", "restart", "web"}}},
      {"pm2 on PATH", [&] { return PM2Restart("pm2", "web"); }, {{"pm2", "restart", "web"}}},
      {"which", [&] { return WhichPM2(); }, {{"which", "pm2"}}},
      {"jlist", [&] { return PM2JList(pm2); }, {{"pm2", "jlist"}}},
      {"docker restart", [&] { return DockerRestart(odd); }, {{"docker", "restart", "--", odd}}},
      {"docker inspect",
       [&] { return DockerInspect("{{.State.Status}}", "db"); },
       {{"docker", "inspect", "--format", "{{.State.Status}}", "--", "db"}}},
      {"dpkg-query",
       [&] { return DpkgQueryVersion("nginx"); },
       {{"dpkg-query", "-W", "-f=${Version}", "--", "nginx"}}},
      {"apt-cache",
       [&] { return AptCachePolicy("nginx"); },
       {{"apt-cache", "policy", "--", "nginx"}}},
      {"git",
       [&] { return GitLsRemoteTags("https://example.org/r.git"); },
       {{"git", "ls-remote", "--tags", "--refs", "--", "https://example.org/r.git"}}},
      {"sandbox helper",
       [&] {
         // No "--" is needed here: bash takes the first operand as the script and hands everything
         // after it to that script, so "--profile" reaches the helper and is not read as a bash
         // option.
         return RunSandboxHelper("/opt/h", {"apply", "--profile", "strict", "u.service"});
       },
       {{"bash", "/opt/h", "apply", "--profile", "strict", "u.service"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Calls pile up in this log. Without the removal, the "is-failed" row would also see the
    // "is-active" call of the row before it.
    std::filesystem::remove(tools.File("calls.log"));
    base::RunResult r = row.run();
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(tools.Calls(), row.want);
  }
  // If a shell had expanded odd in either row that uses it, its touch command would have created
  // this file.
  EXPECT_FALSE(std::filesystem::exists(tools.File("pwned")));
}

TEST(ServicesControlCommandsTest, ExitStatusAndOutputComeBackAsTheyAre) {
  FakeTools tools;
  // One line goes to each stream, so the output check shows that stdout and stderr end up in one
  // string, in the order written. Status 3 must come back unchanged, as a tool that ran and
  // failed.
  tools.Write("systemctl", "printf 'inactive\\n'; printf 'warning\\n' >&2; exit 3");
  base::RunResult r = SystemctlIsActive("apache2");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.error, "exit status 3");
  EXPECT_EQ(r.output, "inactive\nwarning\n");
}

TEST(ServicesControlCommandsTest, MissingToolIsAStartFailure) {
  FakeTools tools;  // PATH holds no systemctl at all
  base::RunResult r = SystemctlIsActive("apache2");
  EXPECT_FALSE(r.ok());
  // The code -1 marks a tool that never started, which no real exit status can be confused with.
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_NE(r.error.find("executable file not found"), std::string::npos) << r.error;
}

TEST(ServicesControlCommandsTest, HangingToolIsKilledAtTheTimeout) {
  FakeTools tools;
  // Without exec, sleep normally runs as a child of the script's shell, while the pm2 fake below
  // replaces its shell with sleep. The time-out has to end both process shapes.
  tools.Write("systemctl", "/bin/sleep 60");
  tools.WriteSudo();
  tools.Write("pm2", "exec /bin/sleep 60");
  struct Row {
    const char* name;
    std::function<base::RunResult()> run;
  } rows[] = {
      {"state query", [] { return SystemctlIsActive("apache2", 200ms); }},
      {"control through sudo", [] { return SudoSystemctl("restart", "apache2", 200ms); }},
      {"recovery restart", [] { return SystemctlRestart("apache2", 200ms); }},
      {"pm2", [&] { return PM2Restart(tools.File("pm2"), "web", 200ms); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    base::RunResult r = row.run();
    // Elapsed time is not measured. If the 200 ms limit were ignored, sleep would end after 60
    // seconds with status 0, and this check would fail.
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error, "signal: killed");
  }
}

}  // namespace
}  // namespace qv::services
