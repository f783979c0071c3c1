// Shared fixture of the database tests: a migrated database in a temporary directory of its
// own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "../test_support.h"
#include "db/database.h"
#include "db/init.h"

namespace qv::db::testing {

// MigratedDB opens a fully migrated database in its own temporary directory for the test's
// lifetime.
class MigratedDB {
 public:
  MigratedDB() {
    auto opened = OpenAndMigrate(dir_.File("test.sqlite"));
    if (!opened) throw std::runtime_error(opened.error().message);
    db_ = std::move(*opened);
  }

  Database& db() { return *db_; }
  const qv::testing::TempDir& dir() const { return dir_; }

 private:
  qv::testing::TempDir dir_{"db"};
  std::unique_ptr<Database> db_;
};

}  // namespace qv::db::testing
