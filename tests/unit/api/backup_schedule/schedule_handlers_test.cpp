// Tests of the backup schedule endpoints without a running scheduler (the stored columns) and
// with one built on the test's database: answers, refusals and what each switch stores.
#include "api/backup_schedule/schedule_handlers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../../db/db_test_util.h"
#include "../../test_support.h"
#include "../api_test_util.h"
#include "base/rfc3339.h"
#include "db/settings.h"
#include "http/engine.h"
#include "services/backup_scheduler.h"

namespace qv::api {
namespace {

using namespace qv::api::testing;
using namespace std::chrono_literals;

class ScheduleHandlersTest : public ::testing::Test {
 protected:
  // Builds a new engine per call, so that one test can use different Deps. The method picks the
  // route: GET goes to /w, anything else to /s.
  http::Response Call(const Deps& deps, std::string method, std::string body = "") {
    http::Engine e;
    e.GET("/w", MakeGetOptimalWindow(deps));
    e.POST("/s", MakeSetBackupSchedule(deps));
    http::Request r =
        Req(method, method == "GET" ? "/w" : "/s", {{"Content-Type", "application/json"}});
    r.body = std::move(body);
    return e.Handle(std::move(r));
  }
  // A failed ASSERT returns just from this helper, so the calling test goes on with its next line.
  void Exec(std::string_view sql, const db::Params& p = {}) { ASSERT_TRUE(m_.db().Exec(sql, p)); }

  qv::testing::LogCapture logs_;
  db::testing::MigratedDB m_;
};

TEST_F(ScheduleHandlersTest, WithoutASchedulerTheStoredColumnsAnswer) {
  // backup_scheduler is left unset, so the handlers have just the settings row to answer from.
  const Deps deps{.db = &m_.db()};
  struct Case {
    const char* name;
    const char* setup;
    const char* want;
  };
  // The cases build on one another, since each UPDATE touches just the columns it names. The third
  // still answers "smart" from the second, and the fourth relies on the empty next run left by the
  // third. Fields missing from a stored window are filled with 0 or empty text, but an hour of -5
  // drops the whole window.
  const std::vector<Case> cases = {
      {"seeded", "UPDATE settings SET id = 1", R"({"mode":"manual","running":false})"},
      {"stored window and run",
       "UPDATE settings SET backup_schedule_mode = 'smart', backup_optimal_window = "
       "'{\"timezone\":\"UTC\",\"optimal_hour\":2}', backup_next_run_at = '2026-12-20T02:00:00Z'",
       R"({"mode":"smart","next_backup_at":"2026-12-20T02:00:00Z","optimal_window":)"
       R"({"optimal_hour":2,"duration_mins":0,"confidence":0.0,"reasoning":"","timezone":"UTC"},)"
       R"("running":false})"},
      {"unusable window left out",
       "UPDATE settings SET backup_optimal_window = '{\"optimal_hour\":-5}', "
       "backup_next_run_at = ''",
       R"({"mode":"smart","running":false})"},
      {"nulls", "UPDATE settings SET backup_schedule_mode = NULL, backup_optimal_window = NULL",
       R"({"mode":"manual","running":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec(c.setup);
    auto r = Call(deps, "GET");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.BodyText(), c.want);
  }
  m_.db().Close();
  // With the database closed the mode is empty, unlike the NULL column above, which reads as
  // "manual".
  EXPECT_EQ(Call(deps, "GET").BodyText(), R"({"mode":"","running":false})");
}

TEST_F(ScheduleHandlersTest, SwitchStoresTheModeAndRefusesOthers) {
  const Deps deps{.db = &m_.db()};
  struct Case {
    const char* body;
    int status;
  };
  const std::vector<Case> cases = {
      {R"({"mode":"smart"})", 200},
      {R"({"mode":"manual"})", 200},
      {R"({"mode":"Smart"})", 400},
      {R"({"mode":""})", 400},
      {R"({})", 400},
      {"", 400},
      {R"({"mode":null})", 400},
      {R"({"mode":["smart"]})", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Writes a marker straight into the column before each call. If a refused body still stored
    // something, the marker would be gone.
    Exec("UPDATE settings SET backup_schedule_mode = 'unchanged'");
    auto r = Call(deps, "POST", c.body);
    EXPECT_EQ(r.status, c.status);
    auto mode = db::SettingsStore(m_.db()).BackupScheduleMode();
    if (c.status == 200) {
      // Parsed just in the accepted branch, because the empty body among the refused ones would
      // make parse throw.
      const std::string want = nlohmann::json::parse(c.body)["mode"];
      EXPECT_EQ(*mode, want);
      EXPECT_EQ(r.BodyText(),
                R"({"message":"Backup schedule mode updated","mode":")" + want + R"("})");
    } else {
      EXPECT_EQ(*mode, "unchanged");
      EXPECT_EQ(BodyJSON(r)["code"], "BAD_REQUEST");
    }
  }
  m_.db().Close();
  auto r = Call(deps, "POST", R"({"mode":"smart"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(BodyJSON(r)["message"], "Failed to update schedule mode: database is closed");
}

TEST_F(ScheduleHandlersTest, WithASchedulerTheSwitchAnswersItsStatus) {
  // The clock stands at 10:00 and the stored hour is 3, so today's slot has passed and the next
  // run expected below is 03:00 on the following day. The window names no time zone, and the hour
  // is taken as UTC.
  base::FakeClock clock(base::ParseRFC3339("2026-12-19T10:00:00Z")->time);
  Exec("UPDATE settings SET backup_optimal_window = '{\"optimal_hour\":3}'");
  // The 24-hour periods keep the scheduler's periodic work out of the test, so changes come from
  // the requests alone.
  services::SmartBackupScheduler scheduler({.db = &m_.db(),
                                            .clock = &clock,
                                            .first_check = 24h,
                                            .recalc_period = 24h,
                                            .due_check = 24h});
  scheduler.InitSmartBackupScheduler();
  const Deps deps{.db = &m_.db(), .backup_scheduler = &scheduler};

  auto r = Call(deps, "POST", R"({"mode":"smart"})");
  ASSERT_EQ(r.status, 200);
  scheduler.WaitForRecalculations();  // no key resolver: the recalculation is skipped
  EXPECT_EQ(r.BodyText(),
            R"({"message":"Backup schedule mode updated","mode":"smart",)"
            R"("next_backup_at":"2026-12-20T03:00:00Z","optimal_window":{"optimal_hour":3,)"
            R"("duration_mins":0,"confidence":0.0,"reasoning":"","timezone":""},"running":true})");
  // The time told to the client must also be the one stored, since the stored column is what
  // answers when no scheduler runs.
  EXPECT_EQ(db::SettingsStore(m_.db()).ReadBackupSchedule()->next_run_at, "2026-12-20T03:00:00Z");

  r = Call(deps, "POST", R"({"mode":"manual"})");
  const auto body = BodyJSON(r);
  EXPECT_EQ(body["running"], false);
  EXPECT_FALSE(body.contains("next_backup_at"));
  // Switching to manual also clears the stored time, so a stale next run cannot show up later.
  EXPECT_EQ(db::SettingsStore(m_.db()).ReadBackupSchedule()->next_run_at, "");
  EXPECT_EQ(BodyJSON(Call(deps, "GET"))["mode"], "manual");
}

}  // namespace
}  // namespace qv::api
