// The numbered schema migrations that start-up applies, in ascending order. The statements live
// once, in src/db/migrations.cpp; each program picks its list in its own unit of
// Migrations(): the main program all of them, the other one those up to its schema version.
#pragma once

#include <string_view>
#include <vector>

namespace qv::db {

// Migration is one numbered schema change: the description stored in schema_versions and its
// statements, run one by one in order.
struct Migration {
  int version;
  std::string_view description;
  std::vector<std::string_view> statements;
};

// AllMigrations returns every migration of the tree (1 to 15) in ascending version order.
const std::vector<Migration>& AllMigrations();

// Migrations returns this program's migrations in ascending version order: a prefix of
// AllMigrations().
const std::vector<Migration>& Migrations();

}  // namespace qv::db
