// Tests of the service control endpoint through the engine, with fake sudo, systemctl and pm2:
// body and action checks, the target choice, the pm2 fallback, the failure answers that are
// not audited and the audit row of a success.
#include "api/services/service_control_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../../db/db_test_util.h"
#include "../../services/fake_tools.h"
#include "../../test_support.h"
#include "api/services/service_control_request.h"
#include "db/audit.h"
#include "http/engine.h"

namespace qv::api {
namespace {

using ::qv::db::testing::MigratedDB;
using ::qv::services::testing::Call;
using ::qv::services::testing::FakeTools;
using qv::testing::LogCapture;

// One answer of the endpoint. A body that is not JSON becomes nlohmann's discarded value instead
// of an exception, so the comparison on it fails in the test that made the request.
struct Answer {
  int status = 0;
  nlohmann::json body;
};

// Sends requests through the real engine and handler into a migrated database, while the tools are
// scripts that record their arguments. A test reads the outcome in three places: the answer, the
// recorded calls and the audit table.
class ApiServicesControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This user has to get id 1, the default of user_id_, because the success test expects the
    // audit row to carry its name.
    ASSERT_TRUE(m_.db().Exec("INSERT INTO users (username, role) VALUES ('ops-admin', 'admin')"));
    // The sudo script passes its arguments on, so one request is recorded under both sudo and
    // systemctl, and the exit status of the systemctl script reaches the handler.
    tools_.WriteSudo();
    tools_.Write("systemctl", "exit 0");
    // The first handler stands in for the sign-in middleware. It reads user_id_ at the time of the
    // request, so a test can change the caller between two posts.
    engine_.POST(
        "/api/admin/services/:name/control",
        [this](http::Context& c) {
          c.Set("user_id", user_id_);
          c.Set("user_role", std::string("admin"));
          c.Next();
        },
        MakeControlService(Deps{.db = &m_.db()}));
  }

  // The name goes into the path without percent encoding, so it may hold only characters that can
  // stand in a path segment. Names with other characters are sent as "process" in the body.
  Answer Post(const std::string& name, const std::string& body) {
    http::Request req;
    req.method = "POST";
    req.target = "/api/admin/services/" + name + "/control";
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("User-Agent", "panel-test/1.0");
    req.remote_ip = "203.0.113.7";
    req.body = body;
    http::Response res = engine_.Handle(req);
    Answer a;
    a.status = res.status;
    // The last argument turns parse exceptions off.
    a.body = nlohmann::json::parse(res.BodyText(), nullptr, false);
    return a;
  }

  // The two empty strings leave the filters open. A failed query counts as a test failure and
  // gives an empty list, so a check for no rows cannot pass quietly on a broken database.
  std::vector<db::AuditEntry> Audit() {
    auto page = db::QueryAuditLog(&m_.db(), 50, 0, "", "");
    EXPECT_TRUE(page);
    if (!page || !page->entries) return {};
    return *page->entries;
  }

  // Tests compare the whole body with this object, so an additional field in an error answer fails
  // them too.
  static nlohmann::json Envelope(const std::string& code, const std::string& message) {
    return nlohmann::json{{"code", code}, {"message", message}};
  }

  // std::any remembers the exact type, so the int64_t is needed: a plain 1 would be stored as an
  // int. A test can also put a value of another type here.
  std::any user_id_ = int64_t{1};
  LogCapture logs_;
  MigratedDB m_;
  FakeTools tools_;
  // Declared after the database, so it is destroyed first, and with it the handler that holds a
  // pointer to that database.
  http::Engine engine_;
};

TEST_F(ApiServicesControlTest, SuccessIsAuditedWithTheExactRow) {
  Answer a = Post("apache2", R"({"action":"restart"})");
  EXPECT_EQ(a.status, 200);
  // Compared as JSON objects, so the order of the keys in the text does not matter.
  EXPECT_EQ(a.body, (nlohmann::json{{"message", "Service control command executed successfully"},
                                    {"service", "apache2"},
                                    {"action", "restart"}}));
  // The "--" ends the options, so systemctl cannot take the name after it for one.
  EXPECT_EQ(tools_.Calls("sudo"),
            (std::vector<Call>{{"sudo", "systemctl", "restart", "--", "apache2"}}));
  auto rows = Audit();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].UserID, 1);
  EXPECT_EQ(rows[0].Username, "ops-admin");
  EXPECT_EQ(rows[0].Action, "service_restart");
  EXPECT_EQ(rows[0].TargetType, "service");
  EXPECT_EQ(rows[0].TargetID, "apache2");
  // Detail repeats the managed_by that was sent, and this body has none.
  EXPECT_EQ(rows[0].Detail, "");
  EXPECT_EQ(rows[0].IPAddress, "203.0.113.7");
  EXPECT_EQ(rows[0].UserAgent, "panel-test/1.0");
}

// The path says "frontend" and the body says "quorvelane-frontend". The command and the audit row
// use the process, while the answer repeats the path name.
TEST_F(ApiServicesControlTest, ProcessChoosesTheTargetAndTheAnswerKeepsThePathName) {
  Answer a = Post("frontend", R"({"action":"stop","process":"quorvelane-frontend",)"
                              R"("managed_by":"systemd"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["service"], "frontend");
  EXPECT_EQ(a.body["action"], "stop");
  // Looks at what sudo handed on, so this is the command line systemctl itself received.
  EXPECT_EQ(tools_.Calls("systemctl"),
            (std::vector<Call>{{"systemctl", "stop", "--", "quorvelane-frontend"}}));
  auto rows = Audit();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Action, "service_stop");
  EXPECT_EQ(rows[0].TargetID, "quorvelane-frontend");
  EXPECT_EQ(rows[0].Detail, "systemd");
}

// Two kinds of refusal share the code BAD_REQUEST: a body that cannot be bound, and a bound action
// outside the allowed three. The action is compared with its case, so "Restart" is refused.
TEST_F(ApiServicesControlTest, BadRequestsAnswer400AndRunNothing) {
  struct Row {
    const char* name;
    std::string body;
    std::string message;  // "" when the binding error's own text is expected
  } rows[] = {
      {"reload", R"({"action":"reload"})", "Invalid action. Allowed: start, stop, restart"},
      {"status", R"({"action":"status"})", "Invalid action. Allowed: start, stop, restart"},
      {"upper case", R"({"action":"Restart"})", "Invalid action. Allowed: start, stop, restart"},
      {"not JSON", "action=restart", ""},
      {"no body", "", ""},
      {"action missing", R"({"managed_by":"pm2"})", ""},
      {"action empty", R"({"action":""})", ""},
      {"action not text", R"({"action":1})", ""},
      {"array body", R"(["restart"])", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Answer a = Post("nginx", row.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body["code"], "BAD_REQUEST");
    if (!row.message.empty()) {
      EXPECT_EQ(a.body["message"], row.message);
    } else {
      // The text of a binding error comes from the parser, so only its presence is checked.
      EXPECT_TRUE(a.body["message"].is_string() && !a.body["message"].get<std::string>().empty());
    }
  }
  // Recorded calls add up over the loop, so one check after it covers every row.
  EXPECT_TRUE(tools_.Calls().empty());
  EXPECT_TRUE(Audit().empty());
}

// A name that fails the format check is answered with 500, not 400, and the check comes before any
// tool is started. In the last row the path name is fine and the process is refused, which shows
// that the check applies to the chosen target.
TEST_F(ApiServicesControlTest, RefusedTargetsAnswer500AndAreNotAudited) {
  struct Row {
    const char* name;
    std::string path_name;
    std::string body;
    std::string message;
  } rows[] = {
      {"leading hyphen", "-x", R"({"action":"restart"})",
       "Failed to restart service: invalid service name format: \"-x\""},
      {"long name", std::string(65, 'a'), R"({"action":"start"})",
       "Failed to start service: invalid service name format: \"" + std::string(65, 'a') + "\""},
      {"metacharacters in process", "apache2", R"({"action":"stop","process":"apache2;reboot"})",
       "Failed to stop service: invalid service name format: \"apache2;reboot\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Answer a = Post(row.path_name, row.body);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, Envelope("INTERNAL_ERROR", row.message));
  }
  EXPECT_TRUE(tools_.Calls().empty());
  EXPECT_TRUE(Audit().empty());
}

TEST_F(ApiServicesControlTest, CommandFailureAnswers500WithTheExitStatus) {
  // The script prints a line before it fails. The expected message holds only the exit status, so
  // the tool's output must not reach the caller.
  tools_.Write("systemctl", "printf 'Job failed\\n'; exit 1");
  Answer a = Post("apache2", R"({"action":"start"})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, Envelope("INTERNAL_ERROR", "Failed to start service: exit status 1"));
  EXPECT_TRUE(Audit().empty());
}

TEST_F(ApiServicesControlTest, PM2IsUsedWhenAsked) {
  tools_.Write("pm2", "exit 0");
  Answer a = Post("api", R"({"action":"restart","managed_by":"pm2","process":"quorvelane-api"})");
  EXPECT_EQ(a.status, 200);
  // Calls() without a name lists the calls of all the tools, so this equality also proves that
  // neither sudo nor systemctl ran.
  EXPECT_EQ(tools_.Calls(), (std::vector<Call>{{"pm2", "restart", "quorvelane-api"}}));
  EXPECT_TRUE(logs_.WithMsg("PM2 control failed, falling back to systemd").empty());
  auto rows = Audit();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].TargetID, "quorvelane-api");
  EXPECT_EQ(rows[0].Detail, "pm2");
}

TEST_F(ApiServicesControlTest, PM2FailureFallsBackToSystemd) {
  // No pm2 anywhere: the warning, then systemd on the same target.
  Answer a = Post("api", R"({"action":"restart","managed_by":"pm2","process":"quorvelane-api"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["service"], "api");
  auto warned = logs_.WithMsg("PM2 control failed, falling back to systemd");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "WARN");
  EXPECT_EQ(warned[0]["service"], "quorvelane-api");
  EXPECT_EQ(warned[0]["action"], "restart");
  EXPECT_EQ(warned[0]["error"], "pm2 binary not found");
  EXPECT_EQ(tools_.Calls("sudo"),
            (std::vector<Call>{{"sudo", "systemctl", "restart", "--", "quorvelane-api"}}));
  auto rows = Audit();
  ASSERT_EQ(rows.size(), 1u);
  // The row keeps the manager that was asked for, although systemd did the work.
  EXPECT_EQ(rows[0].Detail, "pm2");

  // A failing pm2 falls back too; when systemd also fails, its error is the answer.
  tools_.Write("pm2", "exit 4");
  // The two scripts fail with different codes, so the checks can tell whose error went where: 4
  // from pm2 into the warning, 5 from systemctl into the answer.
  tools_.Write("systemctl", "exit 5");
  Answer b = Post("api", R"({"action":"stop","managed_by":"pm2","process":"quorvelane-api"})");
  EXPECT_EQ(b.status, 500);
  EXPECT_EQ(b.body, Envelope("INTERNAL_ERROR", "Failed to stop service: exit status 5"));
  // The capture still holds the warning of the first request, so the newest one is taken from the
  // end.
  EXPECT_EQ(logs_.WithMsg("PM2 control failed, falling back to systemd").back()["error"],
            "exit status 4");
  // Still the one row of the first request: the failed one added none.
  EXPECT_EQ(Audit().size(), 1u);
}

// "PM2" is not "pm2", so the request goes to systemd even though a working pm2 script is there.
// The audit row keeps the spelling that was sent.
TEST_F(ApiServicesControlTest, ManagedByIsComparedExactly) {
  tools_.Write("pm2", "exit 0");
  Answer a = Post("quorvelane-api", R"({"action":"start","managed_by":"PM2"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(tools_.Calls("pm2").empty());
  EXPECT_EQ(tools_.Calls("sudo").size(), 1u);
  EXPECT_EQ(Audit().at(0).Detail, "PM2");
}

TEST_F(ApiServicesControlTest, CallerWithoutAnIntegerIdIsAuditedAsZero) {
  // The text "1" is not converted to a number. The caller counts as unknown, yet the command runs
  // and is audited with id 0.
  user_id_ = std::string("1");
  Answer a = Post("apache2", R"({"action":"start"})");
  EXPECT_EQ(a.status, 200);
  auto rows = Audit();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].UserID, 0);
  EXPECT_EQ(rows[0].Username, "");

  user_id_ = int64_t{42};  // no such user: the name stays empty
  EXPECT_EQ(Post("apache2", R"({"action":"stop"})").status, 200);
  // The filter on the action leaves out the service_start row written above, so entry 0 is the
  // stop request.
  auto page = db::QueryAuditLog(&m_.db(), 50, 0, "service_stop", "");
  ASSERT_TRUE(page && page->entries);
  EXPECT_EQ(page->entries->at(0).UserID, 42);
  EXPECT_EQ(page->entries->at(0).Username, "");
}

// The match is exact: "START" fails on its case and "restart " on its trailing space, so nothing
// is trimmed or folded.
TEST(ApiServicesControlActionsTest, AllowedActions) {
  for (const char* a : {"start", "stop", "restart"}) EXPECT_TRUE(IsAllowedControlAction(a)) << a;
  for (const char* a : {"status", "reload", "", "START", "restart "}) {
    EXPECT_FALSE(IsAllowedControlAction(a)) << a;
  }
}

}  // namespace
}  // namespace qv::api
