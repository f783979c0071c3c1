// The settings table of this program: the base columns with the five extra AI-provider columns.
// Kept alone in its unit because the other program creates the table without them.
#include <string>

#include "db/schema.h"

namespace qv::db {

std::string_view SettingsTableSQL() {
  static const std::string kSQL =
      "CREATE TABLE IF NOT EXISTS settings (\n"
      "  id INTEGER PRIMARY KEY DEFAULT 1 CHECK (id = 1),\n"
      "  ai_model TEXT DEFAULT 'gemini-3.1-pro-preview',\n"
      "  system_prompt TEXT DEFAULT '" +
      std::string(kDefaultSystemPrompt) +
      "',\n"
      "  language TEXT DEFAULT 'en',\n"
      "  timezone TEXT DEFAULT 'UTC',\n"
      "  update_channel TEXT DEFAULT 'stable',\n"
      "  default_dashboard TEXT DEFAULT 'overview',\n"
      "  setup_completed BOOLEAN DEFAULT 0,\n"
      "  gemini_api_key TEXT DEFAULT '',\n"
      "  openai_api_key TEXT DEFAULT '',\n"
      "  lm_studio_endpoint TEXT DEFAULT '',\n"
      "  ollama_endpoint TEXT DEFAULT '',\n"
      "  anthropic_api_key TEXT DEFAULT '',\n"
      "  anthropic_endpoint TEXT DEFAULT '',\n"
      "  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
      ")";
  return kSQL;
}

}  // namespace qv::db
