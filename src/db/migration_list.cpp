// The migrations of this program: all of them, 1 to 15. Kept alone in its unit because the
// other program, which stops at an older schema, replaces it.
#include "db/migration_list.h"

namespace qv::db {

const std::vector<Migration>& Migrations() { return AllMigrations(); }

}  // namespace qv::db
