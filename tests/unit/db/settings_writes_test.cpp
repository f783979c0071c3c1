// Tests for the settings row's writes: the endpoints' one UPDATE (kept keys, quotes, the
// update time) and the backup schedule's columns with their NULL rules.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "db/settings.h"
#include "db_test_util.h"

namespace qv::db {
namespace {

// Checks what the settings store's writes leave in the row, by writing through a store and reading
// the result back through the same database handle. Raw SQL sets the starting state, including
// NULLs and a missing row, which the write methods under test are not used to produce. The general
// update and the backup schedule are covered apart, and the schedule test ends by closing the
// handle, after which its calls must fail.
class SettingsWritesTest : public ::testing::Test {
 protected:
  void Set(std::string_view sql, const Params& params = {}) {
    ASSERT_TRUE(fixture_.db().Exec(sql, params).has_value());
  }
  // Falls back to default Settings when the read fails or finds no row, so the caller's
  // comparisons can run without dereferencing an empty optional; the EXPECT has already marked the
  // test as failed.
  Settings Row() {
    auto row = SettingsStore(fixture_.db()).Read();
    EXPECT_TRUE(row && *row);
    return row && *row ? **row : Settings{};
  }
  Database& db() { return fixture_.db(); }

  testing::MigratedDB fixture_;
};

TEST_F(SettingsWritesTest, UpdateAssignsEveryGeneralColumnAndOnlyTheGivenKeys) {
  // The three keys start in different states: gemini is kept, openai replaced and anthropic filled
  // from NULL. The old update time is a known value, so a refreshed one can be told from it.
  Set("UPDATE settings SET gemini_api_key = 'enc:v1:old-gemini', openai_api_key = 'old-openai', "
      "anthropic_api_key = NULL, updated_at = '2020-01-01 00:00:00' WHERE id = 1");
  SettingsUpdate u;
  u.ai_model = "gemini-2.5-pro";
  u.system_prompt = "It's a 'quoted' prompt";
  u.language = "de";
  u.timezone = "Europe/Berlin";
  u.update_channel = "beta";
  u.default_dashboard = "media";
  u.setup_completed = true;
  u.lm_studio_endpoint = "http://127.0.0.1:1234";
  // Empty text is a value to assign, not a sign to skip the column; it is read back as "" below.
  u.ollama_endpoint = "";
  u.anthropic_endpoint = "https://anthropic.example";
  u.openai_api_key = "enc:v1:new-openai";
  u.anthropic_api_key = "plain-anthropic";
  ASSERT_TRUE(SettingsStore(db()).Update(u));

  const Settings s = Row();
  EXPECT_EQ(s.ai_model, "gemini-2.5-pro");
  EXPECT_EQ(s.system_prompt, "It's a 'quoted' prompt");
  EXPECT_EQ(s.language, "de");
  EXPECT_EQ(s.timezone, "Europe/Berlin");
  EXPECT_EQ(s.update_channel, "beta");
  EXPECT_EQ(s.default_dashboard, "media");
  EXPECT_EQ(s.setup_completed, true);
  EXPECT_EQ(s.lm_studio_endpoint, "http://127.0.0.1:1234");
  EXPECT_EQ(s.ollama_endpoint, "");
  EXPECT_EQ(s.anthropic_endpoint, "https://anthropic.example");
  EXPECT_EQ(s.gemini_api_key, "enc:v1:old-gemini");  // not given: kept
  EXPECT_EQ(s.openai_api_key, "enc:v1:new-openai");
  EXPECT_EQ(s.anthropic_api_key, "plain-anthropic");
  ASSERT_TRUE(s.updated_at);
  // The read form has a T and a Z where the SQL above wrote a space. The comparison has to use the
  // read form, or it would pass even with the time left untouched.
  EXPECT_NE(*s.updated_at, "2020-01-01T00:00:00Z");
}

TEST_F(SettingsWritesTest, UpdateWithoutARowChangesNothing) {
  Set("DELETE FROM settings");
  // Matching no row counts as success, and the count below shows that the update does not insert
  // one in its place.
  EXPECT_TRUE(SettingsStore(db()).Update(SettingsUpdate{}));
  auto n = db().QueryRow("SELECT COUNT(*) FROM settings");
  EXPECT_EQ((*n)->Int(0), 0);
}

TEST_F(SettingsWritesTest, BackupScheduleColumnsAndTheirNullRules) {
  SettingsStore store(db());
  struct Case {
    const char* name;
    const char* setup;
    BackupScheduleState want;
  };
  // The cases run in order on one database, each starting from what the last one left, so the
  // DELETE has to stay at the end: an UPDATE after it would find no row. NULL columns and a
  // missing row both read as mode "manual" with empty texts.
  const std::vector<Case> cases = {
      {"seeded", "UPDATE settings SET id = 1", {"manual", "", ""}},
      {"nulls",
       "UPDATE settings SET backup_schedule_mode = NULL, backup_optimal_window = NULL, "
       "backup_next_run_at = NULL",
       {"manual", "", ""}},
      {"stored",
       "UPDATE settings SET backup_schedule_mode = 'smart', backup_optimal_window = "
       "'{\"optimal_hour\":4}', backup_next_run_at = '2026-12-20T04:00:00Z'",
       {"smart", "{\"optimal_hour\":4}", "2026-12-20T04:00:00Z"}},
      {"no row", "DELETE FROM settings", {"manual", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Set(c.setup);
    auto got = store.ReadBackupSchedule();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->mode, c.want.mode);
    EXPECT_EQ(got->optimal_window, c.want.optimal_window);
    EXPECT_EQ(got->next_run_at, c.want.next_run_at);
    // The mode has a read of its own, which must apply the same defaults as the full schedule
    // read.
    auto mode = store.BackupScheduleMode();
    ASSERT_TRUE(mode);
    EXPECT_EQ(*mode, c.want.mode);
  }
}

TEST_F(SettingsWritesTest, BackupScheduleWrites) {
  SettingsStore store(db());
  ASSERT_TRUE(store.SetBackupScheduleMode("smart"));
  ASSERT_TRUE(store.SaveBackupWindow("{\"optimal_hour\":3}", "2026-12-20T03:00:00Z"));
  // Clearing the next run must leave the other columns alone: mode "smart" and the window with
  // hour 3 are still expected below.
  ASSERT_TRUE(store.SaveBackupNextRun(""));
  auto got = store.ReadBackupSchedule();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->mode, "smart");
  EXPECT_EQ(got->optimal_window, "{\"optimal_hour\":3}");
  EXPECT_EQ(got->next_run_at, "");

  db().Close();
  EXPECT_FALSE(store.SetBackupScheduleMode("manual"));
  EXPECT_FALSE(store.BackupScheduleMode());
  EXPECT_FALSE(store.ReadBackupSchedule());
  // Unlike an update that matches no row, one on a closed handle is reported as a failure.
  EXPECT_FALSE(store.Update(SettingsUpdate{}));
}

}  // namespace
}  // namespace qv::db
