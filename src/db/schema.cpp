// The base tables of the database, created with CREATE TABLE IF NOT EXISTS on every start.
// Columns added later by migrations on older databases are already part of these texts where
// the base table carries them, so a fresh database and an upgraded one end with the same columns.
#include "db/schema.h"

namespace qv::db {

// Kept free of apostrophes: it is pasted into the settings table's DEFAULT clause
// (src/db/settings_table.cpp).
#define QV_DEFAULT_SYSTEM_PROMPT                                                         \
  "You are Veskari, a highly intelligent infrastructure assistant connected to a local " \
  "Corvane environment (web UI + server). Always prioritize safe and performant configurations."

// The view points at a string literal, which lives for the whole run, so copies of it stay valid,
// and it is set at compile time, so start-up code in other files can read it before main. The
// macro's two literals join with nothing between them, so the blank after "local" is what keeps it
// apart from "Corvane". SQL ends a quoted text at an apostrophe: with "You're" in the prompt, a
// quoted default would stop after "You". Doubling the apostrophe for SQL is no way round that,
// because readers of this constant would then see both characters.
const std::string_view kDefaultSystemPrompt = QV_DEFAULT_SYSTEM_PROMPT;

// The first call builds the list and later calls return the same object; C++ makes that first
// build safe when several threads arrive together, and SettingsTableSQL() is called only during
// it. An exception during the build leaves the list unbuilt, and the next call tries again. Each
// entry pairs a table name with its own CREATE statement, so a rename has to change both. Because
// SQLite skips a CREATE ... IF NOT EXISTS for a table that is already there, a column edited here
// reaches fresh databases only; existing ones need a migration that makes the same change.
const std::vector<TableDef>& BaseTables() {
  // The DELETE statements in prune.cpp name columns from these texts (expires_at, used, revoked,
  // timestamp, created_at, processed_at), so renaming one here makes its pruning step fail. A NULL
  // time never compares as older, so such a row is not pruned by age. UNIQUE(provider, event_id)
  // rejects a second row for the same event, but only while the first exists: once pruned after 30
  // days, the same pair can be inserted again. In users, username is unique while google_id and
  // email are not, since many rows may share their empty default. AUTOINCREMENT keeps ids of
  // deleted rows from being reused.
  static const std::vector<TableDef> kTables = {
      {"settings", SettingsTableSQL()},
      {"users",
       "CREATE TABLE IF NOT EXISTS users (\n"
       "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
       "  username TEXT UNIQUE NOT NULL,\n"
       "  password_hash TEXT DEFAULT '',\n"
       "  google_id TEXT DEFAULT '',\n"
       "  email TEXT DEFAULT '',\n"
       "  avatar_url TEXT DEFAULT '',\n"
       "  role TEXT DEFAULT 'user',\n"
       "  created_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
       ")"},
      {"login_history",
       "CREATE TABLE IF NOT EXISTS login_history (\n"
       "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
       "  user_id INTEGER,\n"
       "  ip_address TEXT,\n"
       "  user_agent TEXT,\n"
       "  created_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
       ")"},
      {"cluster_nodes",
       "CREATE TABLE IF NOT EXISTS cluster_nodes (\n"
       "  id TEXT PRIMARY KEY,\n"
       "  hostname TEXT NOT NULL,\n"
       "  address TEXT NOT NULL,\n"
       "  psk_hash TEXT NOT NULL,\n"
       "  role TEXT DEFAULT 'worker',\n"
       "  status TEXT DEFAULT 'offline',\n"
       "  last_heartbeat DATETIME,\n"
       "  enrolled_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
       ")"},
      {"oidc_clients",
       "CREATE TABLE IF NOT EXISTS oidc_clients (\n"
       "  id TEXT PRIMARY KEY,\n"
       "  client_secret_hash TEXT NOT NULL,\n"
       "  name TEXT NOT NULL,\n"
       "  redirect_uris TEXT NOT NULL,\n"
       "  created_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
       ")"},
      {"oidc_auth_codes",
       "CREATE TABLE IF NOT EXISTS oidc_auth_codes (\n"
       "  code TEXT PRIMARY KEY,\n"
       "  client_id TEXT NOT NULL,\n"
       "  user_id INTEGER NOT NULL,\n"
       "  redirect_uri TEXT NOT NULL,\n"
       "  scope TEXT DEFAULT 'openid profile email',\n"
       "  code_challenge TEXT DEFAULT '',\n"
       "  code_challenge_method TEXT DEFAULT '',\n"
       "  expires_at DATETIME NOT NULL,\n"
       "  used BOOLEAN DEFAULT 0\n"
       ")"},
      {"oidc_refresh_tokens",
       "CREATE TABLE IF NOT EXISTS oidc_refresh_tokens (\n"
       "  token TEXT PRIMARY KEY,\n"
       "  client_id TEXT NOT NULL,\n"
       "  user_id INTEGER NOT NULL,\n"
       "  scope TEXT DEFAULT 'openid profile email',\n"
       "  expires_at DATETIME NOT NULL,\n"
       "  revoked BOOLEAN DEFAULT 0\n"
       ")"},
      {"oidc_device_codes",
       "CREATE TABLE IF NOT EXISTS oidc_device_codes (\n"
       "  device_code TEXT PRIMARY KEY,\n"
       "  user_code TEXT NOT NULL,\n"
       "  client_id TEXT NOT NULL,\n"
       "  scope TEXT DEFAULT 'openid profile email',\n"
       "  user_id INTEGER,\n"
       "  expires_at DATETIME NOT NULL,\n"
       "  status TEXT DEFAULT 'pending'\n"
       ")"},
      {"log_bookmarks",
       "CREATE TABLE IF NOT EXISTS log_bookmarks (\n"
       "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
       "  user_id INTEGER NOT NULL,\n"
       "  log_source TEXT NOT NULL,\n"
       "  log_line TEXT NOT NULL,\n"
       "  timestamp DATETIME NOT NULL,\n"
       "  note TEXT DEFAULT '',\n"
       "  created_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
       ")"},
      {"notifications",
       "CREATE TABLE IF NOT EXISTS notifications (\n"
       "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
       "  user_id INTEGER,\n"
       "  level TEXT NOT NULL DEFAULT 'info',\n"
       "  title TEXT NOT NULL,\n"
       "  message TEXT NOT NULL,\n"
       "  read BOOLEAN DEFAULT 0,\n"
       "  created_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
       ")"},
      {"notification_rules",
       "CREATE TABLE IF NOT EXISTS notification_rules (\n"
       "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
       "  name TEXT NOT NULL,\n"
       "  condition_type TEXT NOT NULL,\n"
       "  condition_value TEXT NOT NULL,\n"
       "  level TEXT DEFAULT 'warning',\n"
       "  enabled BOOLEAN DEFAULT 1,\n"
       "  created_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
       ")"},
      {"notification_channels",
       "CREATE TABLE IF NOT EXISTS notification_channels (\n"
       "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
       "  name TEXT NOT NULL,\n"
       "  type TEXT NOT NULL,\n"
       "  config TEXT NOT NULL,\n"
       "  enabled BOOLEAN DEFAULT 1,\n"
       "  created_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
       ")"},
      {"user_quotas",
       "CREATE TABLE IF NOT EXISTS user_quotas (\n"
       "  user_id INTEGER PRIMARY KEY,\n"
       "  username TEXT NOT NULL,\n"
       "  quota_bytes INTEGER DEFAULT 0,\n"
       "  used_bytes INTEGER DEFAULT 0,\n"
       "  status TEXT DEFAULT 'active',\n"
       "  source TEXT DEFAULT 'manual',\n"
       "  billing_provider TEXT DEFAULT '',\n"
       "  billing_external_id TEXT DEFAULT '',\n"
       "  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
       ")"},
      {"billing_webhook_events",
       "CREATE TABLE IF NOT EXISTS billing_webhook_events (\n"
       "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
       "  provider TEXT NOT NULL,\n"
       "  event_id TEXT NOT NULL,\n"
       "  event_type TEXT DEFAULT '',\n"
       "  username TEXT DEFAULT '',\n"
       "  quota_bytes INTEGER DEFAULT 0,\n"
       "  status TEXT DEFAULT 'received',\n"
       "  error TEXT DEFAULT '',\n"
       "  payload TEXT NOT NULL,\n"
       "  processed_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
       "  UNIQUE(provider, event_id)\n"
       ")"},
      {"app_updates",
       "CREATE TABLE IF NOT EXISTS app_updates (\n"
       "  package_name TEXT PRIMARY KEY,\n"
       "  installed_version TEXT DEFAULT '',\n"
       "  latest_version TEXT DEFAULT '',\n"
       "  update_available BOOLEAN DEFAULT 0,\n"
       "  update_url TEXT DEFAULT '',\n"
       "  checked_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
       "  last_error TEXT DEFAULT ''\n"
       ")"},
      {"media_metadata",
       "CREATE TABLE IF NOT EXISTS media_metadata (\n"
       "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
       "  file_path TEXT UNIQUE NOT NULL,\n"
       "  filename TEXT NOT NULL,\n"
       "  title TEXT DEFAULT '',\n"
       "  year TEXT DEFAULT '',\n"
       "  language TEXT DEFAULT '',\n"
       "  quality TEXT DEFAULT '',\n"
       "  subtitles_json TEXT DEFAULT '[]',\n"
       "  enriched_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
       ")"},
      {"metrics_history",
       "CREATE TABLE IF NOT EXISTS metrics_history (\n"
       "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
       "  timestamp DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
       "  cpu_avg REAL DEFAULT 0,\n"
       "  mem_used_gb REAL DEFAULT 0,\n"
       "  mem_total_gb REAL DEFAULT 0,\n"
       "  disk_read_bps REAL DEFAULT 0,\n"
       "  disk_write_bps REAL DEFAULT 0,\n"
       "  net_rx_bytes INTEGER DEFAULT 0,\n"
       "  net_tx_bytes INTEGER DEFAULT 0,\n"
       "  load_avg_1 REAL DEFAULT 0,\n"
       "  active_conns INTEGER DEFAULT 0\n"
       ")"},
      {"schema_versions",
       "CREATE TABLE IF NOT EXISTS schema_versions (\n"
       "  version INTEGER PRIMARY KEY,\n"
       "  description TEXT NOT NULL,\n"
       "  applied_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
       ")"},
  };
  // Returning a reference avoids copying the list, and it stays valid until static objects are
  // destroyed at exit, so a caller may keep it or pointers to its entries. Nothing changes the
  // list once it is built, so threads can read it without a lock. The tables written out above
  // declare no foreign keys: user_id and client_id are plain values, so SQLite neither checks that
  // the user or client exists nor removes these rows along with it.
  return kTables;
}

#undef QV_DEFAULT_SYSTEM_PROMPT

}  // namespace qv::db
