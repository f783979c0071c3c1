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

// SettingsStore reads (and, in time, writes) the settings row on one handle.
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

 private:
  Database& db_;
};

}  // namespace qv::db
