// The numbered schema migrations that start-up applies, in ascending order. Each program of
// the tree defines Migrations() once: the main build in src/db/migration_list.cpp, the
// alternative build in its own unit.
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

// Migrations returns this program's migrations in ascending version order.
const std::vector<Migration>& Migrations();

}  // namespace qv::db
