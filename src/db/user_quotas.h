// The user_quotas table's one store: the last known quota, usage, billing status and origin of
// each user, one row per user id.
//
//   db::UserQuotaStore quotas(*db);
//   auto row = quotas.Get(7);  // expected<optional<UserQuotaRecord>, Error>
//
// Records are normalised (models::NormalizeQuotaRecord) on the way in and out; the derived
// figures are never stored. Every call runs one statement under the handle's lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "db/database.h"
#include "models/user_quota.h"

namespace qv::db {

class UserQuotaStore {
 public:
  explicit UserQuotaStore(Database& db) : db_(db) {}

  // Upsert writes the record's user id, name, quota, usage, status, source, billing provider
  // and external id (after normalising) and sets updated_at to the current time, inserting the
  // row or replacing all of those columns of the existing one.
  [[nodiscard]] std::expected<void, Error> Upsert(models::UserQuotaRecord record) const;

  // Get returns the user's stored row, normalised, with updated_at as RFC 3339 text in UTC (the
  // date column read-back); nullopt when the user has no row.
  [[nodiscard]] std::expected<std::optional<models::UserQuotaRecord>, Error> Get(
      int64_t user_id) const;

  // ListWithUsers returns one normalised record per row of users, ascending user names, joined
  // with its quota row when there is one: the user name is the one in users, and a user
  // without a row reads quota 0, usage 0, "active", "manual" and empty billing fields and time.
  // updated_at is the stored text as it is ("YYYY-MM-DD HH:MM:SS", UTC). An empty table gives
  // an empty list.
  [[nodiscard]] std::expected<std::vector<models::UserQuotaRecord>, Error> ListWithUsers() const;

 private:
  Database& db_;
};

}  // namespace qv::db
