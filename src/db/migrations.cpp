// Every schema migration of the tree, 1 to 15. Every CREATE carries IF NOT EXISTS and every
// ADD COLUMN that already exists fails with "duplicate column name", so each migration can run
// again from its first statement after a partial failure.
#include "db/migration_list.h"

namespace qv::db {

// Holds the whole schema history as data: numbered entries whose statements migrate() runs one by
// one. The version number is the key that schema_versions is checked for, so editing an entry has
// no effect on a database that has already recorded it; a further change needs a new entry with
// the next number at the end. The entries build on base tables such as settings and users, which
// have to exist first. Entry 2 adds the gemini_api_key column that MigrateLegacySecretsIn reads,
// so that function can work only after this entry has been applied.
const std::vector<Migration>& AllMigrations() {
  // Adjacent string literals join into one statement and a comma starts the next, so a lost comma
  // would fuse two statements. Entry 7 has two: the CREATE TABLE, spread over several literals,
  // and the index on it. A table has to come before its indexes, because indexing a missing table
  // fails and stops the entry. Columns added by ALTER TABLE give existing rows their DEFAULT:
  // after entry 4 a settings row that was already there reads backup_schedule_mode as 'manual'. IF
  // NOT EXISTS leaves an existing table as it is, so a new column for one needs its own ALTER
  // TABLE entry.
  static const std::vector<Migration> kMigrations = {
      {1,
       "Add setup_completed to settings",
       {"ALTER TABLE settings ADD COLUMN setup_completed BOOLEAN DEFAULT 0"}},
      {2,
       "Add gemini_api_key to settings",
       {"ALTER TABLE settings ADD COLUMN gemini_api_key TEXT DEFAULT ''"}},
      {3,
       "Add password_hash to users",
       {"ALTER TABLE users ADD COLUMN password_hash TEXT DEFAULT ''"}},
      {4,
       "Add backup scheduling columns to settings",
       {"ALTER TABLE settings ADD COLUMN backup_schedule_mode TEXT DEFAULT 'manual'",
        "ALTER TABLE settings ADD COLUMN backup_optimal_window TEXT DEFAULT ''"}},
      {5,
       "v3.1.0 Gold \u2014 performance indexes",
       {
           "CREATE INDEX IF NOT EXISTS idx_notifications_user_read ON notifications(user_id, read)",
           "CREATE INDEX IF NOT EXISTS idx_notifications_created ON notifications(created_at)",
           "CREATE INDEX IF NOT EXISTS idx_metrics_history_ts ON metrics_history(timestamp)",
           "CREATE INDEX IF NOT EXISTS idx_login_history_user ON login_history(user_id)",
           "CREATE INDEX IF NOT EXISTS idx_login_history_created ON login_history(created_at)",
           "CREATE INDEX IF NOT EXISTS idx_users_google_id ON users(google_id)",
           "CREATE INDEX IF NOT EXISTS idx_users_email ON users(email)",
           "CREATE INDEX IF NOT EXISTS idx_oidc_auth_codes_client ON oidc_auth_codes(client_id)",
           "CREATE INDEX IF NOT EXISTS idx_oidc_auth_codes_expires ON oidc_auth_codes(expires_at)",
           "CREATE INDEX IF NOT EXISTS idx_oidc_refresh_client ON oidc_refresh_tokens(client_id)",
           "CREATE INDEX IF NOT EXISTS idx_oidc_device_codes_user_code ON "
           "oidc_device_codes(user_code)",
           "CREATE INDEX IF NOT EXISTS idx_oidc_device_codes_expires ON "
           "oidc_device_codes(expires_at)",
           "CREATE INDEX IF NOT EXISTS idx_cluster_nodes_status ON cluster_nodes(status)",
           "CREATE INDEX IF NOT EXISTS idx_billing_provider_event ON "
           "billing_webhook_events(provider, event_id)",
           "CREATE INDEX IF NOT EXISTS idx_log_bookmarks_user ON log_bookmarks(user_id)",
       }},
      {6,
       "Persist smart backup next run time",
       {"ALTER TABLE settings ADD COLUMN backup_next_run_at TEXT DEFAULT ''"}},
      {7,
       "Add OIDC consent persistence",
       {"CREATE TABLE IF NOT EXISTS oidc_consents (\n"
        "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "  user_id INTEGER NOT NULL,\n"
        "  client_id TEXT NOT NULL,\n"
        "  scope TEXT NOT NULL,\n"
        "  granted_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
        "  UNIQUE(user_id, client_id)\n"
        ")",
        "CREATE INDEX IF NOT EXISTS idx_oidc_consents_user_client ON "
        "oidc_consents(user_id, client_id)"}},
      {8,
       "Add active sessions table for session tracking",
       {"CREATE TABLE IF NOT EXISTS active_sessions (\n"
        "  jti TEXT PRIMARY KEY,\n"
        "  user_id INTEGER NOT NULL,\n"
        "  ip_address TEXT DEFAULT '',\n"
        "  user_agent TEXT DEFAULT '',\n"
        "  expires_at DATETIME NOT NULL,\n"
        "  last_active DATETIME DEFAULT CURRENT_TIMESTAMP\n"
        ")",
        "CREATE INDEX IF NOT EXISTS idx_active_sessions_user ON active_sessions(user_id)",
        "CREATE INDEX IF NOT EXISTS idx_active_sessions_expires ON active_sessions(expires_at)"}},
      {9,
       "Add pending_actions table for approval gates",
       {"CREATE TABLE IF NOT EXISTS pending_actions (\n"
        "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "  classification TEXT NOT NULL DEFAULT 'warn',\n"
        "  source TEXT NOT NULL,\n"
        "  action TEXT NOT NULL,\n"
        "  reason TEXT,\n"
        "  status TEXT NOT NULL DEFAULT 'pending',\n"
        "  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
        "  resolved_at DATETIME,\n"
        "  resolved_by TEXT,\n"
        "  execution_log TEXT\n"
        ")",
        "CREATE INDEX IF NOT EXISTS idx_pending_actions_status ON pending_actions(status)"}},
      {10,
       "Add notification_delivery_log for delivery tracking",
       {"CREATE TABLE IF NOT EXISTS notification_delivery_log (\n"
        "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "  channel_id INTEGER NOT NULL,\n"
        "  channel_type TEXT NOT NULL,\n"
        "  notification_id INTEGER,\n"
        "  status TEXT NOT NULL DEFAULT 'pending',\n"
        "  attempts INTEGER DEFAULT 0,\n"
        "  last_error TEXT,\n"
        "  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
        "  completed_at DATETIME\n"
        ")",
        "CREATE INDEX IF NOT EXISTS idx_delivery_log_channel ON "
        "notification_delivery_log(channel_id)",
        "CREATE INDEX IF NOT EXISTS idx_delivery_log_status ON notification_delivery_log(status)"}},
      {11,
       "Add admin audit trail for accountability",
       {"CREATE TABLE IF NOT EXISTS admin_audit_log (\n"
        "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "  user_id INTEGER NOT NULL,\n"
        "  username TEXT NOT NULL,\n"
        "  action TEXT NOT NULL,\n"
        "  target_type TEXT NOT NULL DEFAULT '',\n"
        "  target_id TEXT NOT NULL DEFAULT '',\n"
        "  detail TEXT NOT NULL DEFAULT '',\n"
        "  ip_address TEXT NOT NULL DEFAULT '',\n"
        "  user_agent TEXT NOT NULL DEFAULT '',\n"
        "  created_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
        ")",
        "CREATE INDEX IF NOT EXISTS idx_audit_log_user ON admin_audit_log(user_id)",
        "CREATE INDEX IF NOT EXISTS idx_audit_log_action ON admin_audit_log(action)",
        "CREATE INDEX IF NOT EXISTS idx_audit_log_created ON admin_audit_log(created_at)"}},
      {12,
       "Add OpenAI and Local AI provider config",
       {"ALTER TABLE settings ADD COLUMN openai_api_key TEXT DEFAULT ''",
        "ALTER TABLE settings ADD COLUMN lm_studio_endpoint TEXT DEFAULT ''",
        "ALTER TABLE settings ADD COLUMN ollama_endpoint TEXT DEFAULT ''"}},
      {13,
       "Add Anthropic API provider config",
       {"ALTER TABLE settings ADD COLUMN anthropic_api_key TEXT DEFAULT ''",
        "ALTER TABLE settings ADD COLUMN anthropic_endpoint TEXT DEFAULT ''"}},
      {14,
       "Add TOTP 2FA columns to users",
       {"ALTER TABLE users ADD COLUMN totp_secret TEXT DEFAULT ''",
        "ALTER TABLE users ADD COLUMN totp_enabled BOOLEAN DEFAULT 0"}},
      {15,
       "Add recovery_codes table for 2FA backup codes",
       {"CREATE TABLE IF NOT EXISTS recovery_codes (\n"
        "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "  user_id INTEGER NOT NULL,\n"
        "  code_hash TEXT NOT NULL,\n"
        "  used BOOLEAN DEFAULT 0,\n"
        "  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
        "  FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE\n"
        ")"}},
  };
  // The list is built on the first call and lives until the process ends, so callers may keep the
  // reference. Its string_views point into string literals, which last as long as the program;
  // text built at run time would need storage of its own that lives equally long. As a
  // function-local static it is ready even for a caller that runs during static initialisation,
  // and the language makes that first construction happen once even when threads call at the same
  // time.
  return kMigrations;
}

}  // namespace qv::db
