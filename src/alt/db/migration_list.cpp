// The migrations of quorvelane-alt: 1 to 11. Its schema stops before the extra AI providers
// and the two-factor columns, so a file it makes has version 11, and a file the main program
// brought further is left as it is.
#include "db/migration_list.h"

namespace qv::db {

const std::vector<Migration>& Migrations() {
  static const std::vector<Migration> kMigrations = [] {
    std::vector<Migration> out;
    for (const Migration& m : AllMigrations()) {
      if (m.version <= 11) out.push_back(m);
    }
    return out;
  }();
  return kMigrations;
}

}  // namespace qv::db
