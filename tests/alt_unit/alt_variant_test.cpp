// The units quorvelane-alt links in place of the main program's, tested on their own: this
// binary is built from the other program's variant objects.
#include <gtest/gtest.h>

#include <string>

#include "../unit/test_support.h"
#include "api/routes.h"
#include "db/database.h"
#include "db/init.h"
#include "db/migration_list.h"
#include "db/schema.h"
#include "db/user_columns.h"
#include "db/users.h"
#include "models/user.h"
#include "services/self_heal_recovery.h"
#include "../unit/services/fake_tools.h"

namespace qv {
namespace {

// The variant's list is a shorter one beside the full list: Migrations() ends at 11 while
// AllMigrations() still holds 15 in the same binary.
TEST(AltVariantTest, MigrationsStopAtVersionEleven) {
  const auto& ms = db::Migrations();
  ASSERT_EQ(ms.size(), 11u);
  // Versions must run without a gap or a swap: index 0 holds version 1 and index 10 holds version
  // 11.
  for (size_t i = 0; i < ms.size(); ++i) EXPECT_EQ(ms[i].version, static_cast<int>(i + 1));
  EXPECT_EQ(ms.back().description, "Add admin audit trail for accountability");
  EXPECT_EQ(db::AllMigrations().size(), 15u);
}

TEST(AltVariantTest, FreshDatabaseHasTheOlderSchema) {
  // Declared before the database so that it is destroyed after it; the file's directory outlives
  // the open connection.
  testing::TempDir dir{"alt-db"};
  auto opened = db::OpenAndMigrate(dir.File("alt.sqlite"));
  ASSERT_TRUE(opened) << opened.error().message;
  db::Database& db = **opened;

  // The count and the maximum are checked together: a maximum of 11 alone would miss a skipped
  // migration, a count of 11 alone a wrong number.
  auto versions = db.QueryRow("SELECT COUNT(*), MAX(version) FROM schema_versions");
  ASSERT_TRUE(versions && *versions);
  EXPECT_EQ((*versions)->Int(0), 11);
  EXPECT_EQ((*versions)->Int(1), 11);

  auto settings = db.QueryRow("SELECT ai_model FROM settings WHERE id = 1");
  ASSERT_TRUE(settings && *settings);
  EXPECT_EQ((*settings)->Text(0), "gemini-2.5-pro");

  // Here a failing query is the pass. A missing column or table makes the statement itself fail,
  // so the probes work even on tables without rows.
  for (const char* probe : {"SELECT openai_api_key FROM settings", "SELECT totp_enabled FROM users",
                            "SELECT 1 FROM recovery_codes"}) {
    EXPECT_FALSE(db.QueryRow(probe)) << probe;
  }
  // What the migrations 1 to 11 add is there.
  EXPECT_TRUE(db.QueryRow("SELECT backup_schedule_mode, gemini_api_key FROM settings"));

  // The account read works on this schema and reads no second factor.
  ASSERT_TRUE(db.Exec("INSERT INTO users (username, role) VALUES ('root', 'admin')"));
  auto account = db::UserStore(db).FindByUsername("root");
  // The lookup can fail or succeed without finding a user; error() may be read only in the first
  // case, hence the conditional message.
  ASSERT_TRUE(account && *account) << (account ? "" : account.error().message);
  EXPECT_FALSE((*account)->user.TOTPEnabled);
  EXPECT_EQ(db::UserStore(db).StoredTOTPFlag((*account)->user.ID), false);
}

TEST(AltVariantTest, UserJSONHasNoSecondFactorKey) {
  models::User u;
  u.ID = 3;
  u.Username = "ann";
  // Set to true so that the missing key below shows the field is left out whatever its value, not
  // just when false.
  u.TOTPEnabled = true;
  EXPECT_EQ(u.ToJSON().dump(),
            R"({"id":3,"username":"ann","email":"","avatar_url":"","role":"","is_oauth":false})");
}

TEST(AltVariantTest, SettingsTableAndAccountColumns) {
  const std::string settings(db::SettingsTableSQL());
  EXPECT_NE(settings.find("'gemini-2.5-pro'"), std::string::npos);
  for (const char* gone : {"openai_api_key", "lm_studio_endpoint", "ollama_endpoint",
                           "anthropic_api_key", "anthropic_endpoint"}) {
    EXPECT_EQ(settings.find(gone), std::string::npos) << gone;
  }
  // The bare fragment catches every column name containing it, not just totp_enabled.
  EXPECT_EQ(std::string(db::AccountColumnsSQL()).find("totp"), std::string::npos);
}

// Each manager restarts through its own tool; an unknown one runs nothing.
TEST(AltVariantTest, RecoveryUsesTheManagersOwnTool) {
  services::testing::FakeTools tools;
  // The stubs record their arguments and exit with 0, so each restart counts as successful.
  for (const char* tool : {"systemctl", "pm2", "docker"}) tools.Write(tool, "echo restarted");
  testing::LogCapture logs;
  services::executeRecovery("Web", "web", "docker", 0, {});
  services::executeRecovery("API", "quorvelane-api", "pm2", 0, {});
  services::executeRecovery("Apache", "apache2", "systemd", 0, {});
  services::executeRecovery("Odd", "odd", "supervisor", 0, {});
  // Comparing the whole list fixes the order and the exact arguments, and shows that "supervisor"
  // added no fourth call.
  EXPECT_EQ(tools.Calls(), (std::vector<services::testing::Call>{
                               {"docker", "restart", "--", "web"},
                               {"pm2", "restart", "quorvelane-api"},
                               {"systemctl", "restart", "--", "apache2"}}));
  EXPECT_NE(logs.Text().find("recovery skipped: unknown manager"), std::string::npos);
}

}  // namespace
}  // namespace qv
