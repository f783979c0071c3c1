// The settings table's one store: the panel's single settings row (id 1), read as a whole or
// column by column, with NULL kept apart from empty text so that each reader can apply its own
// fallback rule.
//
//   db::SettingsStore settings(*db);
//   auto row = settings.Read();  // expected<optional<Settings>, Error>
//   if (row && *row && (*row)->ai_model) use(*(*row)->ai_model);
//
// The store holds a reference to the handle and no state of its own; every call runs one
// constant statement under the handle's lock. Secret columns come back exactly as stored (in
// the "enc:v1:" form, or plain text written before encryption was on): opening them is the
// caller's business (crypto::SecretCipher).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.h"

namespace qv::db {

// Settings is the settings row. Every column is an optional: nullopt is a stored NULL, which
// readers treat differently from empty text (some fall back on NULL only, others coalesce it
// to "").
struct Settings {
  std::optional<std::string> ai_model;
  std::optional<std::string> system_prompt;
  std::optional<std::string> language;
  std::optional<std::string> timezone;
  std::optional<std::string> update_channel;
  std::optional<std::string> default_dashboard;
  std::optional<bool> setup_completed;
  std::optional<std::string> gemini_api_key;  // stored secret
  std::optional<std::string> openai_api_key;  // stored secret
  std::optional<std::string> lm_studio_endpoint;
  std::optional<std::string> ollama_endpoint;
  std::optional<std::string> anthropic_api_key;  // stored secret
  std::optional<std::string> anthropic_endpoint;
  std::optional<std::string> backup_schedule_mode;
  std::optional<std::string> backup_optimal_window;
  std::optional<std::string> backup_next_run_at;
  std::optional<std::string> updated_at;  // as the handle reads a DATETIME column back
};

// ModelAndPrompt is the pair of columns the chat assistant reads together.
struct ModelAndPrompt {
  std::optional<std::string> ai_model;       // nullopt: NULL
  std::optional<std::string> system_prompt;  // nullopt: NULL
};

// SettingsUpdate is the settings endpoints' save: every general column is assigned; a key
// column is assigned only when its member holds a value (nullopt: the stored key stays).
struct SettingsUpdate {
  std::string ai_model;
  std::string system_prompt;
  std::string language;
  std::string timezone;
  std::string update_channel;
  std::string default_dashboard;
  bool setup_completed = false;
  std::string lm_studio_endpoint;
  std::string ollama_endpoint;
  std::string anthropic_endpoint;
  std::optional<std::string> gemini_api_key;     // stored-secret form; nullopt: kept
  std::optional<std::string> openai_api_key;     // stored-secret form; nullopt: kept
  std::optional<std::string> anthropic_api_key;  // stored-secret form; nullopt: kept
};

// BackupScheduleState is the backup scheduler's three columns, NULL read as "manual" for the
// mode and as "" for the others.
struct BackupScheduleState {
  std::string mode;
  std::string optimal_window;  // compact JSON of the window, or ""
  std::string next_run_at;     // RFC 3339 UTC, or ""
};

// SettingsStore reads and writes the settings row on one handle.
class SettingsStore {
 public:
  explicit SettingsStore(Database& db) : db_(db) {}

  // Read returns the whole row; nullopt when row 1 is missing.
  [[nodiscard]] std::expected<std::optional<Settings>, Error> Read() const;

  // GeminiAPIKey returns the stored Gemini key with NULL read as ""; nullopt when row 1 is
  // missing. The text is the stored secret, not opened.
  [[nodiscard]] std::expected<std::optional<std::string>, Error> GeminiAPIKey() const;

  // AIModel returns the stored model name with NULL read as ""; nullopt when row 1 is missing.
  [[nodiscard]] std::expected<std::optional<std::string>, Error> AIModel() const;

  // ReadModelAndPrompt returns ai_model and system_prompt as stored (NULL kept as nullopt);
  // nullopt when row 1 is missing.
  [[nodiscard]] std::expected<std::optional<ModelAndPrompt>, Error> ReadModelAndPrompt() const;

  // ReadGeneral returns the eight columns both programs' schemas have (the model, the prompt,
  // language, time zone, update channel, dashboard, set-up flag and the Gemini key), the other
  // members left nullopt; nullopt when row 1 is missing.
  [[nodiscard]] std::expected<std::optional<Settings>, Error> ReadGeneral() const;

  // UpdateGeneral saves the seven general columns of `u` and, when `u.gemini_api_key` holds a
  // value, the Gemini key, in one UPDATE of row 1 with updated_at set to the current time; the
  // provider columns of `u` are not written.
  [[nodiscard]] std::expected<void, Error> UpdateGeneral(const SettingsUpdate& u);

  // Update saves `u` in one UPDATE of row 1, with updated_at set to the current time. A missing
  // row is not an error (nothing changes).
  [[nodiscard]] std::expected<void, Error> Update(const SettingsUpdate& u);

  // BackupScheduleMode returns backup_schedule_mode with NULL read as "manual"; a missing row
  // reads as "manual" too.
  [[nodiscard]] std::expected<std::string, Error> BackupScheduleMode() const;

  // ReadBackupSchedule returns the three schedule columns; a missing row reads as the empty
  // state (mode "manual").
  [[nodiscard]] std::expected<BackupScheduleState, Error> ReadBackupSchedule() const;

  // SetBackupScheduleMode stores `mode` as given.
  [[nodiscard]] std::expected<void, Error> SetBackupScheduleMode(std::string_view mode);

  // SaveBackupWindow stores the window's JSON text and the next run together.
  [[nodiscard]] std::expected<void, Error> SaveBackupWindow(std::string_view window_json,
                                                            std::string_view next_run_at);

  // SaveBackupNextRun stores the next run alone ("" for none).
  [[nodiscard]] std::expected<void, Error> SaveBackupNextRun(std::string_view next_run_at);

 private:
  Database& db_;
};

}  // namespace qv::db
