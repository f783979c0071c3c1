// The settings table of quorvelane-alt: its own default model and no extra AI-provider
// columns (the key of the Gemini assistant is the only one it keeps).
#include <string>

#include "db/schema.h"

namespace qv::db {

std::string_view SettingsTableSQL() {
  static const std::string kSQL =
      "CREATE TABLE IF NOT EXISTS settings (\n"
      "  id INTEGER PRIMARY KEY DEFAULT 1 CHECK (id = 1),\n"
      "  ai_model TEXT DEFAULT 'gemini-2.5-pro',\n"
      "  system_prompt TEXT DEFAULT '" +
      std::string(kDefaultSystemPrompt) +
      "',\n"
      "  language TEXT DEFAULT 'en',\n"
      "  timezone TEXT DEFAULT 'UTC',\n"
      "  update_channel TEXT DEFAULT 'stable',\n"
      "  default_dashboard TEXT DEFAULT 'overview',\n"
      "  setup_completed BOOLEAN DEFAULT 0,\n"
      "  gemini_api_key TEXT DEFAULT '',\n"
      "  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
      ")";
  return kSQL;
}

}  // namespace qv::db
