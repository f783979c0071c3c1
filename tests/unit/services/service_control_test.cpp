// Tests of unit state reading and service control against fake systemctl, sudo and pm2
// scripts: the state table, the exact commands, refusals that run nothing, and pm2 lookup.
#include "services/service_control.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "../db/db_test_util.h"
#include "../test_support.h"
#include "fake_tools.h"
#include "models/package.h"
#include "services/package_catalog_source.h"
#include "services/service_host_paths.h"

namespace qv::services {
namespace {

using qv::testing::LogCapture;
using testing::Call;
using testing::FakeTools;

// SystemctlScript answers each subcommand with a fixed output and exit code.
std::string SystemctlScript(const std::string& active_out, int active_rc,
                            const std::string& failed_out, int failed_rc,
                            const std::string& show_out, int show_rc) {
  // Builds one branch of the case statement. printf '%s' prints the text as it stands, so percent
  // signs and backslashes need no escaping, but the text must not hold a single quote, which would
  // end the shell string. For example, ("failed\n", 0) prints "failed" and a line break, then
  // exits 0.
  auto answer = [](const std::string& out, int rc) {
    return "printf '%s' '" + out + "'; exit " + std::to_string(rc) + ";;\n";
  };
  // $1 is the subcommand. One that matches no branch drops through to exit 99, so an unexpected
  // question to systemctl fails instead of passing as an empty success.
  return "case \"$1\" in\n"
         "  is-active) " +
         answer(active_out, active_rc) + "  is-failed) " + answer(failed_out, failed_rc) +
         "  show) " + answer(show_out, show_rc) + "esac\nexit 99";
}

// TimestampAgo writes the time `ago` before now as systemd does, in UTC.
std::string TimestampAgo(std::chrono::seconds ago) {
  time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - ago);
  struct tm utc {};
  // The broken-down time must be in UTC because the format below ends in a literal "UTC". Local
  // time here would shift the computed uptime by the zone offset.
  gmtime_r(&t, &utc);
  char buf[64];
  // The result looks like "Tue 2024-01-02 03:04:05 UTC": 27 characters and a terminator, well
  // inside the 64 bytes.
  strftime(buf, sizeof buf, "%a %Y-%m-%d %H:%M:%S UTC", &utc);
  return buf;
}

// Reduces the recorded systemctl calls to their subcommands, in call order. Element 0 is the tool
// name and element 1 the subcommand; at() throws if a call was recorded without arguments.
std::vector<std::string> Subcommands(const FakeTools& tools) {
  std::vector<std::string> out;
  for (const auto& c : tools.Calls("systemctl")) out.push_back(c.at(1));
  return out;
}

// A state needs exit code and text to agree. Exit 0 from is-active with "active" gives "running"
// and leads on to show; exit 0 with other text gives "stopped" at once. A non-zero exit leads to
// is-failed, where only exit 0 together with "failed" gives "error", and the rest is "stopped".
TEST(ServicesControlStateTest, StateTable) {
  using namespace std::chrono_literals;
  // The extra 30 minutes are slack. The expected "3d 5h" drops the minutes, so the row still holds
  // if the test runs some time after this line; an exact 3d 5h would leave no room for rounding
  // downwards.
  const std::string started = TimestampAgo(3 * 24h + 5h + 30min);
  struct Row {
    const char* name;
    std::string active_out;
    int active_rc;
    std::string failed_out;
    int failed_rc;
    // A timestamp that is empty, lacks its key or comes with a failing show leaves the uptime at
    // "-", while "n/a" is passed through as the uptime text. In none of these cases does the unit
    // stop counting as "running".
    std::string show_out;
    int show_rc;
    ServiceInfo want;
    // The subcommands expected, in order. They show that show is asked only of an active unit and
    // is-failed only after a non-zero is-active, so no row needs more than two processes.
    std::vector<std::string> asked;
  } rows[] = {
      {"active",
       "active\n",
       0,
       "",
       1,
       "ActiveEnterTimestamp=" + started + "\n",
       0,
       {"running", "3d 5h", "-"},
       {"is-active", "show"}},
      {"active with blanks",
       "  active \n",
       0,
       "",
       1,
       "ActiveEnterTimestamp=" + started,
       0,
       {"running", "3d 5h", "-"},
       {"is-active", "show"}},
      {"exit 0 but not active",
       "reloading\n",
       0,
       "",
       1,
       "",
       0,
       {"stopped", "-", "-"},
       {"is-active"}},
      {"inactive",
       "inactive\n",
       3,
       "inactive\n",
       1,
       "",
       0,
       {"stopped", "-", "-"},
       {"is-active", "is-failed"}},
      {"activating",
       "activating\n",
       3,
       "activating\n",
       1,
       "",
       0,
       {"stopped", "-", "-"},
       {"is-active", "is-failed"}},
      {"failed",
       "failed\n",
       3,
       "failed\n",
       0,
       "",
       0,
       {"error", "-", "-"},
       {"is-active", "is-failed"}},
      {"is-failed exit 0 but not failed",
       "inactive\n",
       3,
       "inactive\n",
       0,
       "",
       0,
       {"stopped", "-", "-"},
       {"is-active", "is-failed"}},
      {"failed text with non-zero exit",
       "failed\n",
       3,
       "failed\n",
       1,
       "",
       0,
       {"stopped", "-", "-"},
       {"is-active", "is-failed"}},
      {"active text with non-zero exit",
       "active\n",
       3,
       "active\n",
       1,
       "",
       0,
       {"stopped", "-", "-"},
       {"is-active", "is-failed"}},
      {"empty timestamp",
       "active\n",
       0,
       "",
       1,
       "ActiveEnterTimestamp=\n",
       0,
       {"running", "-", "-"},
       {"is-active", "show"}},
      {"timestamp n/a",
       "active\n",
       0,
       "",
       1,
       "ActiveEnterTimestamp=n/a\n",
       0,
       {"running", "n/a", "-"},
       {"is-active", "show"}},
      {"show fails",
       "active\n",
       0,
       "",
       1,
       "ActiveEnterTimestamp=" + started,
       1,
       {"running", "-", "-"},
       {"is-active", "show"}},
      {"show without the key",
       "active\n",
       0,
       "",
       1,
       "Id=apache2.service\n",
       0,
       {"running", "-", "-"},
       {"is-active", "show"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new set of fakes for each row keeps the calls of one row out of the next one's list.
    FakeTools tools;
    tools.Write("systemctl", SystemctlScript(row.active_out, row.active_rc, row.failed_out,
                                             row.failed_rc, row.show_out, row.show_rc));
    EXPECT_EQ(GetServiceInfo("apache2"), row.want);
    EXPECT_EQ(Subcommands(tools), row.asked);
    for (const auto& call : tools.Calls("systemctl")) {
      EXPECT_EQ(call.back(), "apache2");
      // The unit is the last argument and "--" stands right before it. In {"systemctl",
      // "is-active", "--", "apache2"} the size is 4, so index 2 is checked.
      EXPECT_EQ(call.at(call.size() - 2), "--");
    }
  }
}

// A systemctl that cannot be started reads as "stopped" and not as "error", which is kept for a
// unit that is-failed confirms.
TEST(ServicesControlStateTest, MissingSystemctlReadsStopped) {
  FakeTools tools;
  EXPECT_EQ(GetServiceInfo("apache2"), (ServiceInfo{"stopped", "-", "-"}));
}

// By default each tool here succeeds, so a test only rewrites or removes the script whose failure
// it needs. GoogleTest builds a new fixture for each test, so such changes stay within one test.
class ServicesControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_.WriteSudo();
    tools_.Write("systemctl", "exit 0");
    tools_.Write("pm2", "exit 0");
  }

  LogCapture logs_;
  FakeTools tools_;
};

TEST_F(ServicesControlTest, ControlServiceRunsSudoSystemctlWithTheUnitAfterDashes) {
  for (const char* action : {"start", "stop", "restart", "status"}) {
    SCOPED_TRACE(action);
    // Both the call log and the captured log lines are reset for each action; otherwise the exact
    // call list and the counts of one would include earlier actions.
    std::filesystem::remove(tools_.File("calls.log"));
    logs_.Clear();
    auto ok = ControlService("quorvelane-api", action);
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(tools_.Calls(),
              (std::vector<Call>{{"sudo", "systemctl", action, "--", "quorvelane-api"},
                                 {"systemctl", action, "--", "quorvelane-api"}}));
    auto executing = logs_.WithMsg("systemctl executing");
    // This has to be a fatal check, since the next lines index element 0.
    ASSERT_EQ(executing.size(), 1u);
    EXPECT_EQ(executing[0]["action"], action);
    EXPECT_EQ(executing[0]["service"], "quorvelane-api");
    EXPECT_EQ(logs_.WithMsg("systemctl action succeeded").size(), 1u);
    EXPECT_TRUE(logs_.WithMsg("systemctl action failed").empty());
  }
}

TEST_F(ServicesControlTest, ControlServiceFailureCarriesTheExitStatusAndLogsTheOutput) {
  // The message goes to stderr, so finding it in the "output" field below shows that the log keeps
  // the tool's own explanation. The caller gets only the short "exit status 1".
  tools_.Write("systemctl", "printf 'Job for apache2.service failed.\\n' >&2; exit 1");
  auto ok = ControlService("apache2", "restart");
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().kind, ControlErrorKind::kCommandFailed);
  EXPECT_EQ(ok.error().message, "exit status 1");
  auto failed = logs_.WithMsg("systemctl action failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "ERROR");
  EXPECT_EQ(failed[0]["action"], "restart");
  EXPECT_EQ(failed[0]["service"], "apache2");
  EXPECT_EQ(failed[0]["error"], "exit status 1");
  EXPECT_EQ(failed[0]["output"], "Job for apache2.service failed.\n");
  EXPECT_TRUE(logs_.WithMsg("systemctl action succeeded").empty());
}

TEST_F(ServicesControlTest, ControlServiceWithoutSudoIsAStartFailure) {
  // systemctl is still there, so the failure proves that the command goes through sudo with no
  // direct fallback. It is reported as kCommandFailed; kToolMissing is what the pm2 path returns
  // when its lookup finds nothing.
  std::filesystem::remove(tools_.File("sudo"));
  auto ok = ControlService("apache2", "restart");
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().kind, ControlErrorKind::kCommandFailed);
  EXPECT_NE(ok.error().message.find("executable file not found"), std::string::npos);
  EXPECT_EQ(logs_.WithMsg("systemctl action failed").size(), 1u);
}

// The action is checked before the name: "-x" with "kill" is refused for its action, although the
// name is bad as well. A refusal must come before any process starts and before the "executing"
// line is logged.
TEST_F(ServicesControlTest, RefusedRequestsRunNothing) {
  struct Row {
    const char* name;
    std::string unit;
    std::string action;
    ControlErrorKind kind;
    std::string message;
  } rows[] = {
      {"reload", "apache2", "reload", ControlErrorKind::kDisallowedAction,
       "disallowed action: reload"},
      {"empty action", "apache2", "", ControlErrorKind::kDisallowedAction, "disallowed action: "},
      {"upper-case action", "apache2", "RESTART", ControlErrorKind::kDisallowedAction,
       "disallowed action: RESTART"},
      {"action checked first", "-x", "kill", ControlErrorKind::kDisallowedAction,
       "disallowed action: kill"},
      {"leading hyphen", "-x", "restart", ControlErrorKind::kInvalidName,
       "invalid service name format: \"-x\""},
      {"option", "--now", "stop", ControlErrorKind::kInvalidName,
       "invalid service name format: \"--now\""},
      {"65 characters", std::string(65, 'a'), "restart", ControlErrorKind::kInvalidName,
       "invalid service name format: \"" + std::string(65, 'a') + "\""},
      {"semicolon", "apache2;reboot", "restart", ControlErrorKind::kInvalidName,
       "invalid service name format: \"apache2;reboot\""},
      {"substitution", "$(id)", "start", ControlErrorKind::kInvalidName,
       "invalid service name format: \"$(id)\""},
      {"blank", "a b", "start", ControlErrorKind::kInvalidName,
       "invalid service name format: \"a b\""},
      {"newline", "apache2\n", "start", ControlErrorKind::kInvalidName,
       "invalid service name format: \"apache2\\n\""},
      {"empty name", "", "start", ControlErrorKind::kInvalidName,
       "invalid service name format: \"\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // systemd and pm2 requests share the same checks, down to the wording, so a rule changed for
    // only one of them fails here.
    for (bool pm2 : {false, true}) {
      SCOPED_TRACE(pm2 ? "pm2" : "systemd");
      logs_.Clear();
      auto ok =
          pm2 ? ControlPM2Service(row.unit, row.action) : ControlService(row.unit, row.action);
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().kind, row.kind);
      // The refused name appears in quoted form with control characters escaped: the name that
      // ends in a line break is shown with a visible \n, which keeps the message on one line.
      EXPECT_EQ(ok.error().message, row.message);
      EXPECT_TRUE(tools_.Calls().empty());
      EXPECT_TRUE(logs_.WithMsg("systemctl executing").empty());
      EXPECT_TRUE(logs_.WithMsg("PM2 executing").empty());
    }
  }
}

TEST_F(ServicesControlTest, AnyUnitOfTheRightFormIsControlledWhateverTheCatalogue) {
  // Neither a core unit nor a catalogue package, and the catalogue cannot even be read: the
  // name's form is the only check, and the name still goes after "--".
  SetPackageCatalogLoader(
      [] { return std::unexpected(std::string("load packages.json: no such file")); });
  // The call log is not cleared in this loop, so the expected list grows with it: after "ssh" it
  // holds the nginx and the ssh calls. Asking for the sudo calls alone leaves out the systemctl
  // calls that the fake sudo makes.
  std::vector<Call> want;
  for (const std::string& unit : std::vector<std::string>{"nginx", "ssh", std::string(64, 'a')}) {
    SCOPED_TRACE(unit);
    ASSERT_TRUE(ControlService(unit, "restart"));
    want.push_back({"sudo", "systemctl", "restart", "--", unit});
    EXPECT_EQ(tools_.Calls("sudo"), want);
  }
}

// The process name follows the action without "--", so it is the check of the name's form, which
// refuses a leading hyphen, that keeps a name from being taken as a pm2 option.
TEST_F(ServicesControlTest, ControlPM2ServiceRunsThePM2BinaryWithoutSudo) {
  auto ok = ControlPM2Service("quorvelane-api", "restart");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(tools_.Calls(), (std::vector<Call>{{"pm2", "restart", "quorvelane-api"}}));
  auto executing = logs_.WithMsg("PM2 executing");
  ASSERT_EQ(executing.size(), 1u);
  EXPECT_EQ(executing[0]["process"], "quorvelane-api");
  EXPECT_EQ(executing[0]["action"], "restart");
  EXPECT_EQ(logs_.WithMsg("PM2 action succeeded").size(), 1u);
}

// Two kinds of failure are kept apart: a pm2 that runs and exits 2 is kCommandFailed with its
// output logged, while a pm2 that cannot be found is kToolMissing. The second result also shows
// that the binary is looked up again on each request, not remembered from the first.
TEST_F(ServicesControlTest, ControlPM2ServiceFailures) {
  tools_.Write("pm2", "printf '[PM2][ERROR] Process not found\\n'; exit 2");
  auto failed = ControlPM2Service("quorvelane-api", "stop");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ControlErrorKind::kCommandFailed);
  EXPECT_EQ(failed.error().message, "exit status 2");
  auto logged = logs_.WithMsg("PM2 action failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["output"], "[PM2][ERROR] Process not found\n");

  std::filesystem::remove(tools_.File("pm2"));
  // The log still holds the failed stop from above and has to go, or the final check for no calls
  // could not pass.
  std::filesystem::remove(tools_.File("calls.log"));
  auto missing = ControlPM2Service("quorvelane-api", "stop");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ControlErrorKind::kToolMissing);
  EXPECT_EQ(missing.error().message, "pm2 binary not found");
  EXPECT_TRUE(tools_.Calls().empty());
}

// Each step adds or takes away one source, so the next one in line becomes visible: configured
// candidates in order, then the output of which, then PATH, and an empty string when all of them
// fail.
TEST(ServicesControlPM2LookupTest, SearchOrder) {
  FakeTools tools;
  const std::string nvm = tools.File("nvm/versions/node");
  auto make = [&](const std::string& rel) {
    tools.Write(rel, "exit 0");
    return tools.File(rel);
  };
  const std::string v18 = make("nvm/versions/node/v18.19.0/bin/pm2");
  // This path is not kept, as the file is only there to be passed over. "v18.19.0" sorts before
  // "v20.11.0" as text; the order is not by version number, so "v9" would sort after both.
  make("nvm/versions/node/v20.11.0/bin/pm2");
  const std::string fixed = tools.File("usr-local-bin/pm2");

  // Starts from the current paths and changes only the pm2 candidates, so the other host paths
  // keep their values.
  ServiceHostPaths paths = GetServiceHostPaths();
  // The fixed path is listed first but does not exist yet, so the search has to move on to the
  // pattern, whose "*" stands for the version directory.
  paths.pm2_candidates = {fixed, nvm + "/*/bin/pm2"};
  SetServiceHostPaths(paths);
  EXPECT_EQ(findPM2Binary(), v18) << "first pattern match in lexical order";

  make("usr-local-bin/pm2");
  EXPECT_EQ(findPM2Binary(), fixed) << "earlier candidates win";

  // A single candidate that does not exist rules out the configured paths, although the files made
  // above are still on disk.
  paths.pm2_candidates = {tools.File("nowhere/pm2")};
  SetServiceHostPaths(paths);
  // The blanks and the line break around the path must be trimmed before it is returned.
  tools.Write("which", "printf '  /opt/node/bin/pm2 \\n'");
  EXPECT_EQ(findPM2Binary(), "/opt/node/bin/pm2") << "then the output of which";

  tools.Write("which", "exit 1");
  EXPECT_EQ(findPM2Binary(), "") << "which fails and PATH holds no pm2";
  // The fake pm2 lands in the directory that is on PATH, so the last step finds it while which
  // still fails.
  tools.Write("pm2", "exit 0");
  EXPECT_EQ(findPM2Binary(), tools.File("pm2")) << "then PATH";
}

}  // namespace
}  // namespace qv::services
