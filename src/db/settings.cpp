// The settings row's reads: one constant statement each, every column mapped NULL-aware.
#include "db/settings.h"

#include <string>

namespace qv::db {
namespace {

// `i` is the zero-based position in the SELECT list, so it must follow the column order of the
// statement that produced the row.
std::optional<std::string> TextOrNull(const Row& row, int i) {
  if (row.IsNull(i)) return std::nullopt;
  return row.Text(i);
}

// The column order is a contract with the index numbers in FillGeneral (0 to 7) and Read (8 to
// 16). A new column belongs at the end; inserting one earlier shifts every later index.
constexpr std::string_view kReadAll =
    "SELECT ai_model, system_prompt, language, timezone, update_channel, default_dashboard, "
    "setup_completed, gemini_api_key, openai_api_key, lm_studio_endpoint, ollama_endpoint, "
    "anthropic_api_key, anthropic_endpoint, backup_schedule_mode, backup_optimal_window, "
    "backup_next_run_at, updated_at FROM settings WHERE id = 1";

// FillGeneral maps the eight columns every read of the whole row starts with: ai_model,
// system_prompt, language, timezone, update_channel, default_dashboard, setup_completed,
// gemini_api_key.
void FillGeneral(const Row& r, Settings& s) {
  s.ai_model = TextOrNull(r, 0);
  s.system_prompt = TextOrNull(r, 1);
  s.language = TextOrNull(r, 2);
  s.timezone = TextOrNull(r, 3);
  s.update_channel = TextOrNull(r, 4);
  s.default_dashboard = TextOrNull(r, 5);
  // A NULL leaves the optional empty, which keeps it apart from a stored 0; any nonzero value
  // reads as true.
  if (!r.IsNull(6)) s.setup_completed = r.Int(6) != 0;
  s.gemini_api_key = TextOrNull(r, 7);
}

// Reads the single text column of `sql` from row 1; nullopt when the row is missing.
std::expected<std::optional<std::string>, Error> OneText(Database& db, std::string_view sql) {
  // The result has two layers: the outer error means the query failed, the inner nullopt means row
  // 1 does not exist.
  auto row = db.QueryRow(sql);
  if (!row) return std::unexpected(row.error());
  if (!row->has_value()) return std::optional<std::string>();
  // There is no NULL check here, so each statement passed in wraps its column in COALESCE.
  return std::optional<std::string>((*row)->Text(0));
}

}  // namespace

std::expected<std::optional<Settings>, Error> SettingsStore::Read() const {
  auto row = db_.QueryRow(kReadAll);
  if (!row) return std::unexpected(row.error());
  if (!row->has_value()) return std::optional<Settings>();
  // `r` refers into `row`, which must stay alive until the last column is copied out.
  const Row& r = **row;
  Settings s;
  FillGeneral(r, s);
  s.openai_api_key = TextOrNull(r, 8);
  s.lm_studio_endpoint = TextOrNull(r, 9);
  s.ollama_endpoint = TextOrNull(r, 10);
  s.anthropic_api_key = TextOrNull(r, 11);
  s.anthropic_endpoint = TextOrNull(r, 12);
  s.backup_schedule_mode = TextOrNull(r, 13);
  s.backup_optimal_window = TextOrNull(r, 14);
  s.backup_next_run_at = TextOrNull(r, 15);
  s.updated_at = TextOrNull(r, 16);
  return std::optional<Settings>(std::move(s));
}

// Names none of the five extra provider columns, so it also runs on a settings table created
// without them. Fields outside the eight stay nullopt, which here means not read rather than
// stored as NULL.
std::expected<std::optional<Settings>, Error> SettingsStore::ReadGeneral() const {
  auto row = db_.QueryRow(
      "SELECT ai_model, system_prompt, language, timezone, update_channel, default_dashboard, "
      "setup_completed, gemini_api_key FROM settings WHERE id = 1");
  if (!row) return std::unexpected(row.error());
  if (!row->has_value()) return std::optional<Settings>();
  const Row& r = **row;
  Settings s;
  FillGeneral(r, s);
  return std::optional<Settings>(std::move(s));
}

std::expected<std::optional<std::string>, Error> SettingsStore::GeminiAPIKey() const {
  return OneText(db_, "SELECT COALESCE(gemini_api_key, '') FROM settings WHERE id = 1");
}

std::expected<std::optional<std::string>, Error> SettingsStore::AIModel() const {
  return OneText(db_, "SELECT COALESCE(ai_model, '') FROM settings WHERE id = 1");
}

// Both columns come from one statement, so the pair belongs to the same state of the row. No
// COALESCE is used, which lets the caller tell NULL from empty text.
std::expected<std::optional<ModelAndPrompt>, Error> SettingsStore::ReadModelAndPrompt() const {
  auto row = db_.QueryRow("SELECT ai_model, system_prompt FROM settings WHERE id = 1");
  if (!row) return std::unexpected(row.error());
  if (!row->has_value()) return std::optional<ModelAndPrompt>();
  return std::optional<ModelAndPrompt>(ModelAndPrompt{TextOrNull(**row, 0), TextOrNull(**row, 1)});
}

namespace {

// Keeps only success or failure and drops the ExecResult. An UPDATE that matches no row is not an
// SQL error, so a missing row 1 still reports success.
std::expected<void, Error> Done(const std::expected<ExecResult, Error>& res) {
  if (!res) return std::unexpected(res.error());
  return {};
}

}  // namespace

// The values bind by position: ten plain columns first, then the three keys, in the order of the
// question marks. An empty key is not NULL, so it replaces the stored one: COALESCE('', 'abc')
// gives '', while COALESCE(NULL, 'abc') gives 'abc'. The plain columns have no such rule and are
// overwritten on every call.
std::expected<void, Error> SettingsStore::Update(const SettingsUpdate& u) {
  // A key bound as NULL keeps its column: COALESCE gives the stored value back, so the one
  // constant statement serves every combination of kept and new keys.
  return Done(db_.Exec(
      "UPDATE settings SET ai_model = ?, system_prompt = ?, language = ?, timezone = ?, "
      "update_channel = ?, default_dashboard = ?, setup_completed = ?, lm_studio_endpoint = ?, "
      "ollama_endpoint = ?, anthropic_endpoint = ?, "
      "gemini_api_key = COALESCE(?, gemini_api_key), "
      "openai_api_key = COALESCE(?, openai_api_key), "
      "anthropic_api_key = COALESCE(?, anthropic_api_key), "
      "updated_at = CURRENT_TIMESTAMP WHERE id = 1",
      {u.ai_model, u.system_prompt, u.language, u.timezone, u.update_channel, u.default_dashboard,
       u.setup_completed, u.lm_studio_endpoint, u.ollama_endpoint, u.anthropic_endpoint,
       u.gemini_api_key, u.openai_api_key, u.anthropic_api_key}));
}

// "manual" is reached in two ways: COALESCE supplies it for a NULL column, value_or for a missing
// row. Empty text that was stored comes back as empty text.
std::expected<std::string, Error> SettingsStore::BackupScheduleMode() const {
  auto mode =
      OneText(db_, "SELECT COALESCE(backup_schedule_mode, 'manual') FROM settings WHERE id = 1");
  if (!mode) return std::unexpected(mode.error());
  return mode->value_or("manual");
}

std::expected<BackupScheduleState, Error> SettingsStore::ReadBackupSchedule() const {
  auto row = db_.QueryRow(
      "SELECT COALESCE(backup_schedule_mode, 'manual'), COALESCE(backup_optimal_window, ''), "
      "COALESCE(backup_next_run_at, '') FROM settings WHERE id = 1");
  if (!row) return std::unexpected(row.error());
  // A missing row gives the same values as a row whose three columns are NULL, so callers need no
  // separate case for it.
  if (!row->has_value()) return BackupScheduleState{"manual", "", ""};
  return BackupScheduleState{(*row)->Text(0), (*row)->Text(1), (*row)->Text(2)};
}

// The mode is stored as given, with no check against a list of known modes. Like the other backup
// writers below, it leaves updated_at alone.
std::expected<void, Error> SettingsStore::SetBackupScheduleMode(std::string_view mode) {
  return Done(db_.Exec("UPDATE settings SET backup_schedule_mode = ? WHERE id = 1", {mode}));
}

// One statement writes both columns, so a reader does not see a new window beside the old run
// time.
std::expected<void, Error> SettingsStore::SaveBackupWindow(std::string_view window_json,
                                                           std::string_view next_run_at) {
  return Done(
      db_.Exec("UPDATE settings SET backup_optimal_window = ?, backup_next_run_at = ? WHERE id = 1",
               {window_json, next_run_at}));
}

// Moves only the next run; the window saved by SaveBackupWindow stays as it is.
std::expected<void, Error> SettingsStore::SaveBackupNextRun(std::string_view next_run_at) {
  return Done(db_.Exec("UPDATE settings SET backup_next_run_at = ? WHERE id = 1", {next_run_at}));
}

// Writes the columns that ReadGeneral reads and, unlike Update, names no extra provider column, so
// it too works on a table without them.
std::expected<void, Error> SettingsStore::UpdateGeneral(const SettingsUpdate& u) {
  // With no key given, the statement leaves gemini_api_key out altogether, so the stored key
  // survives the save.
  if (!u.gemini_api_key) {
    return Done(db_.Exec(
        "UPDATE settings SET ai_model = ?, system_prompt = ?, language = ?, timezone = ?, "
        "update_channel = ?, default_dashboard = ?, setup_completed = ?, "
        "updated_at = CURRENT_TIMESTAMP WHERE id = 1",
        {u.ai_model, u.system_prompt, u.language, u.timezone, u.update_channel,
         u.default_dashboard, u.setup_completed}));
  }
  // Here a key is present, and it is written as it stands: an empty one clears the stored key. The
  // dereference in the value list relies on the check above having returned for nullopt.
  return Done(db_.Exec(
      "UPDATE settings SET ai_model = ?, system_prompt = ?, language = ?, timezone = ?, "
      "update_channel = ?, default_dashboard = ?, setup_completed = ?, gemini_api_key = ?, "
      "updated_at = CURRENT_TIMESTAMP WHERE id = 1",
      {u.ai_model, u.system_prompt, u.language, u.timezone, u.update_channel, u.default_dashboard,
       u.setup_completed, *u.gemini_api_key}));
}

}  // namespace qv::db
