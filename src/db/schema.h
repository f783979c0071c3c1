// The base tables of the database: the CREATE TABLE statements that every start runs, in the
// order they are created, and the default assistant prompt of the settings row.
#pragma once

#include <string_view>
#include <vector>

namespace qv::db {

// kDefaultSystemPrompt is the settings row's default system_prompt.
extern const std::string_view kDefaultSystemPrompt;

// TableDef is one base table: its name (as logged) and its CREATE TABLE IF NOT EXISTS text.
struct TableDef {
  std::string_view name;
  std::string_view create_sql;
};

// SettingsTableSQL is the settings table's CREATE TABLE IF NOT EXISTS text. Kept in its own
// unit (src/db/settings_table.cpp) because the two programs create different columns.
std::string_view SettingsTableSQL();

// BaseTables returns the 18 base tables in creation order.
const std::vector<TableDef>& BaseTables();

}  // namespace qv::db
