// Tests of database start-up: path choice, fatal texts, the schema a fresh start builds (against
// a reviewed golden file), migrations on restart, on older databases and after a failure, and
// the table constraints.
#include "db/init.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "../test_support.h"
#include "db/migrate.h"
#include "db/migration_list.h"
#include "db/schema.h"
#include "db_test_util.h"

namespace qv::db {
namespace {

using qv::testing::LogCapture;
using qv::testing::TempDir;

// Follows start-up from the choice of a path to a database with its migrations recorded. Most
// tests prepare a file in a TempDir, some of them with raw SQL through Database::Open, then run
// OpenAndMigrate through MustOpen and compare the schema_versions rows with the captured log
// records. The LogCapture is created before the start it observes. The migrate tests pass their
// own statements, and ResolveDBPath gets its inputs as arguments, so neither depends on the
// process environment. The golden file lies in the source tree, where a run can rewrite it.
constexpr const char* kGoldenPath = QV_SOURCE_DIR "/tests/fixtures/db/schema_table_info.txt";

// SchemaDump writes every table's PRAGMA table_info rows, its foreign keys, and every named
// index with its columns, sorted by name.
std::string SchemaDump(Database& db) {
  // A failed query makes the function return an "error: ..." text in place of the dump, so the
  // comparison with the golden file fails and shows the cause.
  std::ostringstream out;
  // Sorting by name makes the dump independent of the order in which tables were created. The
  // filter leaves out SQLite's own tables, such as sqlite_sequence, which AUTOINCREMENT brings in.
  auto tables = db.Query(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
      "ORDER BY name");
  if (!tables) return "error: " + tables.error().message;
  // The default value in table_info is null for a column without a DEFAULT clause. Writing NULL
  // keeps that field visible in the dump.
  auto cell = [](const Row& r, int i) { return r.IsNull(i) ? std::string("NULL") : r.Text(i); };
  for (const Row& t : *tables) {
    const std::string name = t.Text(0);
    out << "table " << name << "\n";
    // Names come from sqlite_master of this test database.
    auto cols = db.Query("PRAGMA table_info(" + name + ")");
    if (!cols) return "error: " + cols.error().message;
    for (const Row& c : *cols) {
      out << "  " << cell(c, 0) << "|" << cell(c, 1) << "|" << cell(c, 2) << "|" << cell(c, 3)
          << "|" << cell(c, 4) << "|" << cell(c, 5) << "\n";
    }
    auto fks = db.Query("PRAGMA foreign_key_list(" + name + ")");
    if (!fks) return "error: " + fks.error().message;
    for (const Row& fk : *fks) {
      out << "  foreign key " << fk.Text("from") << " -> " << fk.Text("table") << "("
          << fk.Text("to") << ") on delete " << fk.Text("on_delete") << "\n";
    }
  }
  // Indexes that SQLite creates by itself for UNIQUE and PRIMARY KEY have a null sql column and
  // are left out here. ConstraintsHold tests uniqueness by inserting duplicates instead.
  auto indexes = db.Query(
      "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
      "ORDER BY name");
  if (!indexes) return "error: " + indexes.error().message;
  for (const Row& ix : *indexes) {
    out << "index " << ix.Text(0) << " on " << ix.Text(1) << "(";
    auto cols = db.Query("PRAGMA index_info(" + ix.Text(0) + ")");
    if (!cols) return "error: " + cols.error().message;
    for (size_t i = 0; i < cols->size(); ++i) out << (i ? ", " : "") << (*cols)[i].Text("name");
    out << ")\n";
  }
  return out.str();
}

// A failed query gives an empty list, which then fails the caller's comparison with the expected
// versions.
std::vector<std::pair<int64_t, std::string>> Versions(Database& db) {
  std::vector<std::pair<int64_t, std::string>> out;
  auto rows = db.Query("SELECT version, description FROM schema_versions ORDER BY version");
  if (rows) {
    for (const Row& r : *rows) out.emplace_back(r.Int(0), r.Text(1));
  }
  return out;
}

// Keeps log order and repeats, so a version logged once per statement appears several times. A
// record without a version field yields -1, which matches no real version.
std::vector<int64_t> VersionsLogged(const LogCapture& logs, std::string_view msg) {
  std::vector<int64_t> out;
  for (const auto& r : logs.WithMsg(msg)) out.push_back(r.value("version", int64_t{-1}));
  return out;
}

// EXPECT is used because a gtest ASSERT cannot return from a function with a result. On failure
// the caller gets null and must check the pointer before using it.
std::unique_ptr<Database> MustOpen(const std::string& path) {
  auto db = OpenAndMigrate(path);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message);
  return db ? std::move(*db) : nullptr;
}

TEST(DbInitTest, FreshDatabaseMatchesGoldenSchema) {
  TempDir dir;
  LogCapture logs;
  auto db = MustOpen(dir.File("fresh.sqlite"));
  ASSERT_TRUE(db);

  // The descriptions are compared as stored in schema_versions, so rewording one in the migration
  // list breaks this test.
  const std::vector<std::pair<int64_t, std::string>> want = {
      {1, "Add setup_completed to settings"},
      {2, "Add gemini_api_key to settings"},
      {3, "Add password_hash to users"},
      {4, "Add backup scheduling columns to settings"},
      {5, "v3.1.0 Gold \u2014 performance indexes"},
      {6, "Persist smart backup next run time"},
      {7, "Add OIDC consent persistence"},
      {8, "Add active sessions table for session tracking"},
      {9, "Add pending_actions table for approval gates"},
      {10, "Add notification_delivery_log for delivery tracking"},
      {11, "Add admin audit trail for accountability"},
      {12, "Add OpenAI and Local AI provider config"},
      {13, "Add Anthropic API provider config"},
      {14, "Add TOTP 2FA columns to users"},
      {15, "Add recovery_codes table for 2FA backup codes"},
  };
  EXPECT_EQ(Versions(*db), want);

  // Migrations 1, 2, 3, 12 and 13 meet columns the base tables already have, once per statement.
  EXPECT_EQ(VersionsLogged(logs, "migration already applied (duplicate column)"),
            (std::vector<int64_t>{1, 2, 3, 12, 12, 12, 13, 13}));
  // All 15 count as applied, including the five that met duplicate columns: such a column is
  // skipped over and does not fail its migration.
  EXPECT_EQ(logs.WithMsg("migration applied").size(), 15u);
  EXPECT_TRUE(logs.WithMsg("migration failed").empty());
  EXPECT_TRUE(logs.WithMsg("PRAGMA failed").empty());
  EXPECT_TRUE(logs.WithMsg("failed to create table").empty());
  auto connected = logs.WithMsg("database connected");
  // The size must be settled before element 0 is read below.
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0]["path"], dir.File("fresh.sqlite"));
  EXPECT_EQ(connected[0]["level"], "INFO");

  const std::string dump = SchemaDump(*db);
  // Being set is enough, even to an empty value. The version and log checks above have already run
  // by then, and the test is reported as skipped, so a rewriting run cannot pass for a real
  // comparison.
  if (std::getenv("QV_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(kGoldenPath) << dump;
    GTEST_SKIP() << "golden rewritten: " << kGoldenPath;
  }
  std::ifstream in(kGoldenPath);
  ASSERT_TRUE(in.good()) << "missing " << kGoldenPath << " (run once with QV_UPDATE_GOLDEN=1)";
  std::stringstream golden;
  // Copies the whole file with its line breaks, so a difference in white space counts too.
  golden << in.rdbuf();
  EXPECT_EQ(dump, golden.str());
}

TEST(DbInitTest, BaseTablesAreEighteenInOrder) {
  std::vector<std::string_view> names;
  for (const auto& t : BaseTables()) names.push_back(t.name);
  // Comparing vectors fixes the order as well as the set of names.
  EXPECT_EQ(names, (std::vector<std::string_view>{
                       "settings", "users", "login_history", "cluster_nodes", "oidc_clients",
                       "oidc_auth_codes", "oidc_refresh_tokens", "oidc_device_codes",
                       "log_bookmarks", "notifications", "notification_rules",
                       "notification_channels", "user_quotas", "billing_webhook_events",
                       "app_updates", "media_metadata", "metrics_history", "schema_versions"}));
  const auto& ms = Migrations();
  ASSERT_EQ(ms.size(), 15u);
  // Versions run from 1 without gaps and in list order: index 0 holds version 1 and index 14 holds
  // version 15. A new migration therefore goes at the end with the next number.
  for (size_t i = 0; i < ms.size(); ++i) EXPECT_EQ(ms[i].version, static_cast<int>(i + 1));
  // Index 4 is version 5, the performance indexes.
  EXPECT_EQ(ms[4].statements.size(), 15u);
}

TEST(DbInitTest, SettingsRowSeededWithDefaults) {
  TempDir dir;
  LogCapture logs;
  auto db = MustOpen(dir.File("s.sqlite"));
  ASSERT_TRUE(db);
  auto row = db->QueryRow("SELECT * FROM settings");
  // QueryRow has two layers: the outer one is empty when the query failed, the inner one when it
  // matched no row. Both must be checked before the double dereference.
  ASSERT_TRUE(row && *row);
  const Row& r = **row;
  EXPECT_EQ(r.Int("id"), 1);
  EXPECT_EQ(r.Text("ai_model"), "gemini-3.1-pro-preview");
  EXPECT_EQ(r.Text("system_prompt"), kDefaultSystemPrompt);
  // These bounds apply to the constant itself, so an edited prompt must stay within 150 to 190
  // bytes.
  EXPECT_GE(kDefaultSystemPrompt.size(), 150u);
  EXPECT_LE(kDefaultSystemPrompt.size(), 190u);
  EXPECT_NE(kDefaultSystemPrompt.find("Veskari"), std::string_view::npos);
  EXPECT_EQ(r.Text("backup_schedule_mode"), "manual");
  EXPECT_EQ(r.Text("backup_next_run_at"), "");
  EXPECT_EQ(r.Int("setup_completed"), 0);
  std::string updated = r.Text("updated_at");
  // A stored text such as "2026-12-19 09:15:00" has 19 characters. The length of 20 with a closing
  // Z shows that the value went through the read-back rule for date columns.
  EXPECT_EQ(updated.size(), 20u) << updated;  // YYYY-MM-DDTHH:MM:SSZ
  EXPECT_EQ(updated.back(), 'Z');

  auto journal = db->QueryRow("PRAGMA journal_mode");
  ASSERT_TRUE(journal && *journal);
  EXPECT_EQ((*journal)->Text(0), "wal");
  // SQLite keeps this setting per connection and not in the file, so it has to be asked of the
  // same handle that start-up returned.
  auto fk = db->QueryRow("PRAGMA foreign_keys");
  ASSERT_TRUE(fk && *fk);
  EXPECT_EQ((*fk)->Int(0), 1);
}

TEST(DbInitTest, ConstraintsHold) {
  TempDir dir;
  LogCapture logs;
  auto db = MustOpen(dir.File("c.sqlite"));
  ASSERT_TRUE(db);
  // The setup statements must succeed; then sql runs and want_ok says whether it may. A refusal
  // must also be a constraint error.
  struct Case {
    const char* name;
    std::vector<std::string> setup;
    std::string sql;
    bool want_ok;
  };
  // All cases share one database and leave their rows behind, so each uses names of its own. The
  // two consent rows differ in scope, which shows that user and client alone decide what counts as
  // a duplicate.
  const Case cases[] = {
      {"second settings row refused by CHECK", {}, "INSERT INTO settings (id) VALUES (2)", false},
      {"duplicate user name refused",
       {"INSERT INTO users (username, email) VALUES ('ann', 'a@x')"},
       "INSERT INTO users (username, email) VALUES ('ann', 'b@x')",
       false},
      {"duplicate e-mail allowed",
       {"INSERT INTO users (username, email) VALUES ('bob', 'same@x')"},
       "INSERT INTO users (username, email) VALUES ('cid', 'same@x')",
       true},
      {"duplicate billing event refused",
       {"INSERT INTO billing_webhook_events (provider, event_id, payload) VALUES ('p', 'e', '{}')"},
       "INSERT INTO billing_webhook_events (provider, event_id, payload) VALUES ('p', 'e', '{}')",
       false},
      {"duplicate consent refused",
       {"INSERT INTO oidc_consents (user_id, client_id, scope) VALUES (1, 'c', 'openid')"},
       "INSERT INTO oidc_consents (user_id, client_id, scope) VALUES (1, 'c', 'email')",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A failing setup ends the test at once, so a later refusal cannot come from an incomplete
    // starting state.
    for (const auto& s : c.setup) ASSERT_TRUE(db->Exec(s));
    auto res = db->Exec(c.sql);
    EXPECT_EQ(res.has_value(), c.want_ok);
    if (!res) {
      // Without this check a misspelled column or a missing table would also pass as a refusal.
      EXPECT_TRUE(res.error().IsConstraint()) << res.error().message;
    }
  }
  // Row 1 exists from the seed. OR IGNORE turns the clash into a success with 0 changes, where a
  // plain INSERT would report a constraint error.
  auto again = db->Exec("INSERT OR IGNORE INTO settings (id) VALUES (1)");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->changes, 0);

  // Deleting a user deletes that user's recovery codes.
  auto user = db->Exec("INSERT INTO users (username) VALUES ('dee')");
  ASSERT_TRUE(user);
  ASSERT_TRUE(db->Exec("INSERT INTO recovery_codes (user_id, code_hash) VALUES (?, 'h')",
                       {user->last_insert_id}));
  // SQLite cascades a delete only while foreign keys are enforced on the connection. With
  // enforcement off, the code row would stay and the count below would be 1.
  ASSERT_TRUE(db->Exec("DELETE FROM users WHERE id = ?", {user->last_insert_id}));
  auto left = db->QueryRow("SELECT COUNT(*) FROM recovery_codes");
  ASSERT_TRUE(left && *left);
  EXPECT_EQ((*left)->Int(0), 0);
}

TEST(DbInitTest, RestartRecordsNothingNew) {
  TempDir dir;
  const std::string path = dir.File("r.sqlite");
  std::string first_applied;
  {
    // The block closes the first database and ends its capture, so the next open is a real restart
    // and its log starts empty.
    LogCapture logs;
    auto db = MustOpen(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("UPDATE settings SET language = 'de'"));
    // Joins all the applied_at values into one text, so a single comparison after the restart
    // covers every recorded migration.
    auto r = db->QueryRow("SELECT group_concat(applied_at) FROM schema_versions");
    first_applied = (r && *r) ? (*r)->Text(0) : "";
  }
  LogCapture logs;
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  EXPECT_TRUE(logs.WithMsg("migration applied").empty());
  // A recorded version is skipped before its statements run. If version 1 ran again, its column
  // would already exist and this message would appear.
  EXPECT_TRUE(logs.WithMsg("migration already applied (duplicate column)").empty());
  EXPECT_EQ(Versions(*db).size(), 15u);
  auto r = db->QueryRow("SELECT group_concat(applied_at) FROM schema_versions");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->Text(0), first_applied);
  auto lang = db->QueryRow("SELECT language FROM settings");
  ASSERT_TRUE(lang && *lang);
  EXPECT_EQ((*lang)->Text(0), "de");  // the seed never overwrites the row
}

TEST(DbInitTest, OlderDatabaseIsUpgraded) {
  TempDir dir;
  const std::string path = dir.File("old.sqlite");
  {
    // Database::Open runs no migrations, so the old layout can be built by hand. The block closes
    // this handle before start-up opens the same file.
    auto raw = Database::Open(path);
    ASSERT_TRUE(raw);
    // An early layout: settings and users without the later columns, nothing recorded.
    ASSERT_TRUE((*raw)->Exec(
        "CREATE TABLE settings (id INTEGER PRIMARY KEY DEFAULT 1 CHECK (id = 1), "
        "ai_model TEXT DEFAULT 'old-model');"
        "INSERT INTO settings (id) VALUES (1);"
        "CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT UNIQUE NOT NULL, "
        "google_id TEXT DEFAULT '', email TEXT DEFAULT '', avatar_url TEXT DEFAULT '', "
        "role TEXT DEFAULT 'user', created_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
        "INSERT INTO users (username) VALUES ('old');"));
  }
  LogCapture logs;
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(Versions(*db).size(), 15u);
  EXPECT_TRUE(logs.WithMsg("migration failed").empty());

  auto settings = db->QueryRow("SELECT * FROM settings");
  ASSERT_TRUE(settings && *settings);
  const Row& s = **settings;
  // The old value survives, so the existing table was neither replaced nor seeded afresh.
  EXPECT_EQ(s.Text("ai_model"), "old-model");
  // On a fresh database some of these columns come with the base tables. Here settings already
  // exists in its old form, so the ALTER statements have to add them.
  for (const char* col :
       {"setup_completed", "gemini_api_key", "backup_schedule_mode", "backup_optimal_window",
        "backup_next_run_at", "openai_api_key", "lm_studio_endpoint", "ollama_endpoint",
        "anthropic_api_key", "anthropic_endpoint"}) {
    SCOPED_TRACE(col);
    EXPECT_TRUE(s.Has(col));
  }
  EXPECT_EQ(s.Text("backup_schedule_mode"), "manual");
  auto user = db->QueryRow("SELECT password_hash, totp_secret, totp_enabled FROM users");
  ASSERT_TRUE(user && *user);
  // SQLite gives rows that were there before an ADD COLUMN the column's default, so the old user
  // reads as having an empty password hash and TOTP switched off.
  EXPECT_EQ((*user)->Text(0), "");
  EXPECT_EQ((*user)->Int(2), 0);
}

TEST(DbInitTest, FailingMigrationIsNotRecordedAndRerunsWhole) {
  TempDir dir;
  const std::string path = dir.File("f.sqlite");
  {
    auto raw = Database::Open(path);
    ASSERT_TRUE(raw);
    // A session table without user_id: migration 8's index on user_id cannot be built.
    ASSERT_TRUE(
        (*raw)->Exec("CREATE TABLE active_sessions (jti TEXT PRIMARY KEY, "
                     "expires_at DATETIME NOT NULL)"));
  }
  // The second start finds version 8 still unrecorded and tries it again, with the same failure.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    LogCapture logs;
    auto db = MustOpen(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(VersionsLogged(logs, "migration failed"), std::vector<int64_t>{8});
    auto versions = Versions(*db);
    // Fifteen less the failed one: versions 9 to 15 are applied although 8 did not succeed, so one
    // failure does not stop the list.
    EXPECT_EQ(versions.size(), 14u);
    for (const auto& [v, _] : versions) EXPECT_NE(v, 8);
  }
  {
    auto raw = Database::Open(path);
    ASSERT_TRUE(raw);
    // Adds just the column that the index needs. The raw handle is used so that no migration runs
    // before the observed start below.
    ASSERT_TRUE((*raw)->Exec("ALTER TABLE active_sessions ADD COLUMN user_id INTEGER"));
  }
  LogCapture logs;
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  // The other 14 versions are already recorded, so only version 8 runs.
  EXPECT_EQ(VersionsLogged(logs, "migration applied"), std::vector<int64_t>{8});
  EXPECT_EQ(Versions(*db).size(), 15u);
  auto ix = db->QueryRow(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
      "('idx_active_sessions_user', 'idx_active_sessions_expires')");
  ASSERT_TRUE(ix && *ix);
  // Both indexes exist after the rerun.
  EXPECT_EQ((*ix)->Int(0), 2);
}

TEST(DbMigrateTest, PartialFailureKeepsEarlierStatementsAndRetriesFromFirst) {
  TempDir dir;
  LogCapture logs;
  auto db = MustOpen(dir.File("m.sqlite"));
  ASSERT_TRUE(db);
  // The second statement fails because missing_t does not exist. No rollback covers the list, so
  // first_t stays, and third_t is never reached.
  const std::vector<std::string_view> broken = {"CREATE TABLE IF NOT EXISTS first_t (a INTEGER)",
                                                "CREATE INDEX nope ON missing_t(a)",
                                                "CREATE TABLE IF NOT EXISTS third_t (a INTEGER)"};
  EXPECT_EQ(migrate(*db, 99, "test", broken), MigrateOutcome::kFailed);
  // Gives 1 or 0 for a name in the schema, and -1 when the query itself fails, so an error cannot
  // be taken for an absent table.
  auto count = [&](const char* name) {
    auto r = db->QueryRow("SELECT COUNT(*) FROM sqlite_master WHERE name = ?", {name});
    return (r && *r) ? (*r)->Int(0) : -1;
  };
  EXPECT_EQ(count("first_t"), 1);
  EXPECT_EQ(count("third_t"), 0);
  auto recorded = db->QueryRow("SELECT COUNT(*) FROM schema_versions WHERE version = 99");
  ASSERT_TRUE(recorded && *recorded);
  EXPECT_EQ((*recorded)->Int(0), 0);

  // The retry starts again at the first statement and finds first_t left over from the failed run.
  // IF NOT EXISTS is what lets that statement succeed a second time.
  const std::vector<std::string_view> fixed = {"CREATE TABLE IF NOT EXISTS first_t (a INTEGER)",
                                               "CREATE TABLE IF NOT EXISTS third_t (a INTEGER)"};
  EXPECT_EQ(migrate(*db, 99, "test", fixed), MigrateOutcome::kApplied);
  EXPECT_EQ(count("third_t"), 1);
  // The recorded version number decides this, whatever statements are passed.
  EXPECT_EQ(migrate(*db, 99, "test", fixed), MigrateOutcome::kAlreadyApplied);

  // A duplicate column counts as applied.
  EXPECT_EQ(migrate(*db, 100, "dup", {"ALTER TABLE first_t ADD COLUMN a INTEGER"}),
            MigrateOutcome::kApplied);
}

TEST(DbMigrateTest, UnreadableVersionTableRunsNothing) {
  TempDir dir;
  LogCapture logs;
  auto raw = Database::Open(dir.File("n.sqlite"));
  ASSERT_TRUE(raw);
  // The file has no schema_versions table, so the lookup fails. migrate then stops before its
  // statements, as it cannot tell whether they were applied.
  EXPECT_EQ(migrate(**raw, 1, "x", {"CREATE TABLE t (a)"}), MigrateOutcome::kQueryFailed);
  EXPECT_EQ(logs.WithMsg("migration: failed to query schema_versions").size(), 1u);
  auto t = (*raw)->QueryRow("SELECT COUNT(*) FROM sqlite_master WHERE name = 't'");
  ASSERT_TRUE(t && *t);
  EXPECT_EQ((*t)->Int(0), 0);
}

TEST(DbInitTest, FatalTextsOfOpenAndPing) {
  TempDir dir;
  LogCapture logs;
  auto missing = OpenAndMigrate(dir.File("no/such/dir/x.sqlite"));
  ASSERT_FALSE(missing);
  // Looking backwards from position 0 and expecting 0 tests for a prefix. The rest of the message
  // is the underlying error text and is not fixed here.
  EXPECT_EQ(missing.error().message.rfind("Failed to ping SQLite database: ", 0), 0u)
      << missing.error().message;

  const std::string junk = dir.File("junk.sqlite");
  // The temporary stream is destroyed at the end of this statement, which writes the file out
  // before it is opened. Its first bytes are not the header of an SQLite file.
  std::ofstream(junk) << std::string(4096, 'x');
  auto not_db = OpenAndMigrate(junk);
  ASSERT_FALSE(not_db);
  EXPECT_EQ(not_db.error().message, "Failed to ping SQLite database: file is not a database");

  // The explicit length 3 keeps the zero byte in the path; without it the string would be just
  // "a". This path is refused at the open step, unlike the two above that fail at the ping.
  auto nul = OpenAndMigrate(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message.rfind("Failed to open SQLite database at ", 0), 0u);
}

TEST(DbInitTest, ResolveDBPath) {
  TempDir dir;
  LogCapture logs;
  using Exe = std::expected<std::string, std::string>;

  // DB_PATH is used unchanged and its directory is not created.
  const std::string given = dir.File("elsewhere/db.sqlite");
  // The executable path is passed as an error and the call still succeeds, so it is not consulted
  // when a path is given.
  auto p = ResolveDBPath(given, Exe(std::unexpected(std::string("unused"))));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, given);
  EXPECT_FALSE(std::filesystem::exists(dir.File("elsewhere")));

  // Without it, "data" beside the executable, created with its parents and mode 0700.
  auto anchored = ResolveDBPath(std::nullopt, Exe(dir.File("a/b/quorvelane")));
  ASSERT_TRUE(anchored) << anchored.error().message;
  // The executable itself need not exist: only its directory a/b is used, and data is placed
  // inside it.
  EXPECT_EQ(*anchored, dir.File("a/b/data/quorvelane.sqlite"));
  struct stat st;
  ASSERT_EQ(stat(dir.File("a/b/data").c_str(), &st), 0);
  // The mask removes the file type bits, which st_mode holds beside the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto logged = logs.WithMsg("database path anchored");
  // One record after two calls: the earlier call with a given path did not log this message.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["path"], *anchored);
  // An empty DB_PATH counts as unset.
  auto empty = ResolveDBPath(std::string(), Exe(dir.File("a/b/quorvelane")));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, *anchored);

  auto no_exe = ResolveDBPath(std::nullopt, Exe(std::unexpected(std::string("gone"))));
  ASSERT_FALSE(no_exe);
  EXPECT_EQ(no_exe.error().message,
            "CRITICAL: Failed to resolve executable path for DB init: gone");

  // The executable's directory is a file, so "data" cannot be made under it.
  std::ofstream(dir.File("plain")) << "x";
  auto blocked = ResolveDBPath(std::nullopt, Exe(dir.File("plain/quorvelane")));
  ASSERT_FALSE(blocked);
  const std::string want_prefix =
      "CRITICAL: Failed to create database directory at " + dir.File("plain/data") + ": ";
  // Only the prefix is compared, since the reason after it comes from the system.
  EXPECT_EQ(blocked.error().message.rfind(want_prefix, 0), 0u) << blocked.error().message;
}

}  // namespace
}  // namespace qv::db
