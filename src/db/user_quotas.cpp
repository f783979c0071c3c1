// The user_quotas store and its row mapping.
#include "db/user_quotas.h"

#include <string>

namespace qv::db {
namespace {

// The indexes follow the SELECT lists of both Get and ListWithUsers, so a column added or moved in
// one list has to change in the other and here as well.
models::UserQuotaRecord RecordFromRow(const Row& r) {
  models::UserQuotaRecord q;
  q.UserID = r.Int(0);
  q.Username = r.Text(1);
  q.QuotaBytes = r.Int(2);
  q.UsedBytes = r.Int(3);
  q.Status = r.Text(4);
  q.Source = r.Text(5);
  q.BillingProvider = r.Text(6);
  q.BillingExternalID = r.Text(7);
  q.UpdatedAt = r.Text(8);
  models::NormalizeQuotaRecord(q);
  return q;
}

}  // namespace

// The record is taken by value, so normalising changes this copy and the caller's record keeps its
// figures.
std::expected<void, Error> UserQuotaStore::Upsert(models::UserQuotaRecord record) const {
  models::NormalizeQuotaRecord(record);
  // Nine columns are written with eight bound values, since updated_at comes from
  // CURRENT_TIMESTAMP in both branches. The conflict clause relies on user_id being unique in the
  // table.
  auto res = db_.Exec(
      "INSERT INTO user_quotas (user_id, username, quota_bytes, used_bytes, status, source, "
      "billing_provider, billing_external_id, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP) "
      "ON CONFLICT(user_id) DO UPDATE SET username = excluded.username, "
      "quota_bytes = excluded.quota_bytes, used_bytes = excluded.used_bytes, "
      "status = excluded.status, source = excluded.source, "
      "billing_provider = excluded.billing_provider, "
      "billing_external_id = excluded.billing_external_id, updated_at = CURRENT_TIMESTAMP",
      {record.UserID, record.Username, record.QuotaBytes, record.UsedBytes, record.Status,
       record.Source, record.BillingProvider, record.BillingExternalID});
  if (!res) return std::unexpected(res.error());
  return {};
}

std::expected<std::optional<models::UserQuotaRecord>, Error> UserQuotaStore::Get(
    int64_t user_id) const {
  auto row = db_.QueryRow(
      "SELECT user_id, username, quota_bytes, used_bytes, status, source, billing_provider, "
      "billing_external_id, updated_at FROM user_quotas WHERE user_id = ?",
      {user_id});
  if (!row) return std::unexpected(row.error());
  // An absent row is a success holding an empty optional; only a failed query takes the error path
  // above.
  if (!row->has_value()) return std::optional<models::UserQuotaRecord>();
  return RecordFromRow(**row);
}

std::expected<std::vector<models::UserQuotaRecord>, Error> UserQuotaStore::ListWithUsers() const {
  // The join starts from users, so a quota row whose user is gone is not listed. COALESCE supplies
  // the defaults for a missing quota row and equally for a NULL in an existing one.
  auto rows = db_.Query(
      "SELECT u.id, u.username, COALESCE(q.quota_bytes, 0), COALESCE(q.used_bytes, 0), "
      "COALESCE(q.status, 'active'), COALESCE(q.source, 'manual'), "
      "COALESCE(q.billing_provider, ''), COALESCE(q.billing_external_id, ''), "
      "COALESCE(q.updated_at, '') FROM users u LEFT JOIN user_quotas q ON q.user_id = u.id "
      "ORDER BY u.username ASC");
  if (!rows) return std::unexpected(rows.error());
  std::vector<models::UserQuotaRecord> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) out.push_back(RecordFromRow(r));
  return out;
}

}  // namespace qv::db
