// Tests for the settings row's store: seeded defaults, NULL kept apart from empty text, and a
// missing row told apart from a failed read.
#include "db/settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "db_test_util.h"

namespace qv::db {
namespace {

// Exercises the settings store's reads against a migrated database that belongs to a single test,
// since the framework builds a new fixture object for each one. Tests shape the row with raw SQL,
// build a store over the same handle and look at two layers of result: the outer one says whether
// the read worked, the inner optional whether there was a row. Closing the handle first is what
// makes the outer layer fail.
class SettingsStoreTest : public ::testing::Test {
 protected:
  // A failed statement marks the test as failed but ends only this helper, because a fatal
  // assertion returns from the function it stands in; the calling test body runs on.
  void Set(std::string_view sql, const Params& params = {}) {
    ASSERT_TRUE(fixture_.db().Exec(sql, params).has_value());
  }
  Database& db() { return fixture_.db(); }

  testing::MigratedDB fixture_;
};

TEST_F(SettingsStoreTest, ReadsTheSeededRow) {
  SettingsStore store(db());
  auto row = store.Read();
  ASSERT_TRUE(row.has_value()) << row.error().message;
  // Guards the double dereference below: the outer value only shows that the query ran, the inner
  // one that a row came back.
  ASSERT_TRUE(row->has_value());
  const Settings& s = **row;
  EXPECT_EQ(s.ai_model, "gemini-3.1-pro-preview");
  ASSERT_TRUE(s.system_prompt.has_value());
  EXPECT_TRUE(s.system_prompt->starts_with("You are Veskari"));
  EXPECT_EQ(s.language, "en");
  EXPECT_EQ(s.timezone, "UTC");
  EXPECT_EQ(s.update_channel, "stable");
  EXPECT_EQ(s.default_dashboard, "overview");
  EXPECT_EQ(s.setup_completed, false);
  // Comparing an optional with plain text also checks presence, as nullopt is not equal to "". The
  // seed is therefore empty text here, not NULL.
  EXPECT_EQ(s.gemini_api_key, "");
  EXPECT_EQ(s.backup_schedule_mode, "manual");
  EXPECT_TRUE(s.updated_at.has_value());
}

TEST_F(SettingsStoreTest, NullColumnsReadAsNulloptInTheRowAndAsEmptyInTheCoalescedReads) {
  Set("UPDATE settings SET ai_model = NULL, system_prompt = NULL, gemini_api_key = NULL, "
      "setup_completed = NULL WHERE id = 1");
  SettingsStore store(db());
  auto row = store.Read();
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((*row)->ai_model, std::nullopt);
  EXPECT_EQ((*row)->system_prompt, std::nullopt);
  EXPECT_EQ((*row)->gemini_api_key, std::nullopt);
  EXPECT_EQ((*row)->setup_completed, std::nullopt);

  auto key = store.GeminiAPIKey();
  ASSERT_TRUE(key.has_value());
  // The single-column reads turn NULL into "" inside a filled optional, which leaves nullopt free
  // to mean that the row itself is missing.
  EXPECT_EQ(*key, std::optional<std::string>(""));
  auto model = store.AIModel();
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(*model, std::optional<std::string>(""));

  // This read does not coalesce: NULL stays nullopt in each field, as in the full row.
  auto pair = store.ReadModelAndPrompt();
  ASSERT_TRUE(pair.has_value() && pair->has_value());
  EXPECT_EQ((*pair)->ai_model, std::nullopt);
  EXPECT_EQ((*pair)->system_prompt, std::nullopt);
}

TEST_F(SettingsStoreTest, StoredTextComesBackAsStored) {
  // Values are bound rather than spliced into the SQL, so the apostrophe in the prompt needs no
  // doubling. The key must come back with its "enc:v1:" prefix, since the store hands over the
  // stored text unchanged.
  Set("UPDATE settings SET gemini_api_key = ?, ai_model = ?, system_prompt = ? WHERE id = 1",
      {"enc:v1:abc", "gemini-2.5-pro", "it's a prompt"});
  SettingsStore store(db());
  EXPECT_EQ(*store.GeminiAPIKey(), std::optional<std::string>("enc:v1:abc"));
  EXPECT_EQ(*store.AIModel(), std::optional<std::string>("gemini-2.5-pro"));
  auto pair = store.ReadModelAndPrompt();
  ASSERT_TRUE(pair.has_value() && pair->has_value());
  EXPECT_EQ((*pair)->system_prompt, "it's a prompt");
}

TEST_F(SettingsStoreTest, AMissingRowIsNulloptNotAnError) {
  Set("DELETE FROM settings");
  SettingsStore store(db());
  auto row = store.Read();
  ASSERT_TRUE(row.has_value());
  EXPECT_FALSE(row->has_value());
  auto key = store.GeminiAPIKey();
  ASSERT_TRUE(key.has_value());
  EXPECT_FALSE(key->has_value());
  auto model = store.AIModel();
  ASSERT_TRUE(model.has_value());
  EXPECT_FALSE(model->has_value());
  auto pair = store.ReadModelAndPrompt();
  ASSERT_TRUE(pair.has_value());
  EXPECT_FALSE(pair->has_value());
}

TEST_F(SettingsStoreTest, AClosedHandleIsAnError) {
  // The store is built on the handle after it was closed, so the failure has to surface from each
  // read as an empty outer value.
  db().Close();
  SettingsStore store(db());
  EXPECT_FALSE(store.Read().has_value());
  EXPECT_FALSE(store.GeminiAPIKey().has_value());
  EXPECT_FALSE(store.AIModel().has_value());
  EXPECT_FALSE(store.ReadModelAndPrompt().has_value());
}

}  // namespace
}  // namespace qv::db
