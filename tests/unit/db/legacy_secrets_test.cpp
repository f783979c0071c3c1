// Tests for the re-encryption of legacy plain-text secrets in the settings row.
#include "db/legacy_secrets.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "../test_support.h"
#include "db/database.h"
#include "logging/logger.h"

namespace qv::db {
namespace {

// Checks that MigrateLegacySecretsIn replaces a plain gemini_api_key in settings row 1 with an
// enc:v1: text made by the cipher it is given. The fixture builds a small settings table by hand,
// without migrations; tests store a value with SetGemini, run the migration and read the result
// with Column. Keys are one character repeated 32 times, so different fill characters give
// different keys.
std::string Key(char fill) { return std::string(32, fill); }

using qv::testing::LogCapture;

class LegacySecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Database::Open(dir_.File("test.sqlite"));
    ASSERT_TRUE(db.has_value()) << db.error().message;
    db_ = std::move(*db);
    ASSERT_TRUE(db_->Exec("CREATE TABLE settings (id INTEGER PRIMARY KEY CHECK (id = 1), "
                          "gemini_api_key TEXT DEFAULT '', openai_api_key TEXT DEFAULT '')")
                    .has_value());
    ASSERT_TRUE(db_->Exec("INSERT INTO settings (id) VALUES (1)").has_value());
  }
  void TearDown() override { db_.reset(); }

  // A failed ASSERT leaves only this helper. The calling test goes on, though it is marked as
  // failed.
  void SetGemini(const Value& v) {
    ASSERT_TRUE(db_->Exec("UPDATE settings SET gemini_api_key = ? WHERE id = 1", {v}).has_value());
  }
  // The column name is joined into the SQL, as an identifier cannot be bound. Returning a Value
  // and not a text keeps NULL apart from an empty string.
  Value Column(std::string_view col) {
    auto row = db_->QueryRow("SELECT " + std::string(col) + " FROM settings WHERE id = 1");
    EXPECT_TRUE(row.has_value() && row->has_value());
    return (row && *row) ? (**row).Get(0) : Value();
  }

  qv::testing::TempDir dir_{"secrets"};  // outlives the database in it
  std::unique_ptr<Database> db_;
  crypto::SecretCipher cipher_{Key('m')};
};

TEST_F(LegacySecretsTest, PlainGeminiKeyIsEncryptedOnceOnly) {
  SetGemini("AIza-legacy-plain");
  ASSERT_TRUE(db_->Exec("UPDATE settings SET openai_api_key = 'sk-plain'").has_value());
  LogCapture logs(/*json=*/false);
  ASSERT_TRUE(MigrateLegacySecretsIn(*db_, cipher_).has_value());
  const std::string first = Column("gemini_api_key").AsText();
  EXPECT_TRUE(first.starts_with("enc:v1:"));
  EXPECT_EQ(cipher_.Decrypt(first).value_or(""), "AIza-legacy-plain");
  EXPECT_EQ(Column("openai_api_key").AsText(), "sk-plain");  // other columns stay

  ASSERT_TRUE(MigrateLegacySecretsIn(*db_, cipher_).has_value());
  // The identical text after the second run shows that the stored value was not encrypted again.
  EXPECT_EQ(Column("gemini_api_key").AsText(), first);

  const std::string line = "[crypto] Successfully migrated legacy gemini_api_key to enc:v1: format";
  std::string text = logs.Text();
  size_t at = text.find(line);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(text.find(line, at + 1), std::string::npos);  // logged for the first run only
  // The secret must not appear anywhere in the captured log.
  EXPECT_EQ(text.find("AIza-legacy-plain"), std::string::npos);
}

TEST_F(LegacySecretsTest, ValuesThatNeedNoMigrationStayAsTheyAre) {
  const std::string sealed = *cipher_.Encrypt("already");
  struct Row {
    std::string name;
    Value stored;
  };
  const std::vector<Row> rows = {
      {"already encrypted", Value(sealed)}, {"empty", Value("")}, {"NULL", Value()}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SetGemini(row.stored);
    ASSERT_TRUE(MigrateLegacySecretsIn(*db_, cipher_).has_value());
    // Compares Values, so a NULL turned into an empty string would fail.
    EXPECT_EQ(Column("gemini_api_key"), row.stored);
  }
  // With encryption off nothing is read or written, even a plain value.
  SetGemini("plain");
  ASSERT_TRUE(MigrateLegacySecretsIn(*db_, crypto::SecretCipher()).has_value());
  EXPECT_EQ(Column("gemini_api_key").AsText(), "plain");
}

TEST_F(LegacySecretsTest, DatabaseFailuresAreReturned) {
  // The steps take away the row, then the table, then the connection, so each failure is met on
  // its own.
  ASSERT_TRUE(db_->Exec("DELETE FROM settings").has_value());
  auto no_row = MigrateLegacySecretsIn(*db_, cipher_);
  ASSERT_FALSE(no_row.has_value());
  // A missing row is an error and does not count as nothing to migrate.
  EXPECT_EQ(no_row.error(), "settings row 1 not found");

  ASSERT_TRUE(db_->Exec("DROP TABLE settings").has_value());
  EXPECT_FALSE(MigrateLegacySecretsIn(*db_, cipher_).has_value());

  db_->Close();
  auto closed = MigrateLegacySecretsIn(*db_, cipher_);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), kClosedMessage);
}

TEST_F(LegacySecretsTest, TheServersMigrationUsesTheProcessKey) {
  SetGemini("AIza-process");
  const std::string key = Key('p');
  ::setenv("AES_MASTER_KEY", key.c_str(), 1);
  // The cipher is built while the variable is set and still works after its removal, so the key is
  // read at this call. Clearing the variable before the assertions keeps a failure from leaving it
  // set for later tests.
  const crypto::SecretCipher process = crypto::LoadProcessCipher();
  ::unsetenv("AES_MASTER_KEY");
  auto res = MigrateLegacySecretsIn(*db_, process);
  ASSERT_TRUE(res.has_value()) << res.error();
  // A separate cipher built from the same 32 characters can read the result, so the process key
  // was used and not the fixture's.
  EXPECT_EQ(crypto::SecretCipher(Key('p')).Decrypt(Column("gemini_api_key").AsText()).value_or(""),
            "AIza-process");
}

}  // namespace
}  // namespace qv::db
