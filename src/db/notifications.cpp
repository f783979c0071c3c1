// The notification tables' store and its row mappings.
#include "db/notifications.h"

#include <utility>

namespace qv::db {
namespace {

// The user's notifications: addressed to them, or to nobody.
constexpr std::string_view kListForUser =
    "SELECT id, user_id, level, title, message, read, created_at FROM notifications "
    "WHERE user_id = ? OR user_id IS NULL ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?";
// The parentheses matter because AND binds tighter than OR in SQL. Without them, a row addressed
// to the user would be counted even when already read.
constexpr std::string_view kUnreadCount =
    "SELECT COUNT(*) FROM notifications WHERE (user_id = ? OR user_id IS NULL) AND read = 0";
// The read flag is not tested, so marking an already read row again still reports 1, and 0 is left
// to mean that no such row is the user's.
constexpr std::string_view kMarkRead =
    "UPDATE notifications SET read = 1 WHERE id = ? AND (user_id = ? OR user_id IS NULL)";
constexpr std::string_view kDismissAll =
    "UPDATE notifications SET read = 1 WHERE (user_id = ? OR user_id IS NULL) AND read = 0";

// RuleFrom reads these columns by position, 0 for id to 6 for created_at, so a change of order
// here has to be made there too.
constexpr std::string_view kListRules =
    "SELECT id, name, condition_type, condition_value, level, enabled, created_at "
    "FROM notification_rules ORDER BY created_at DESC, id DESC";
// The columns enabled and created_at are not named, so a new rule gets their column defaults.
constexpr std::string_view kCreateRule =
    "INSERT INTO notification_rules (name, condition_type, condition_value, level) "
    "VALUES (?, ?, ?, ?)";
constexpr std::string_view kDeleteRule = "DELETE FROM notification_rules WHERE id = ?";

constexpr std::string_view kListChannels =
    "SELECT id, name, type, config, enabled, created_at FROM notification_channels "
    "ORDER BY created_at DESC, id DESC";
// Selects the same columns in the same order as kListChannels, since ChannelFrom maps the rows of
// both.
constexpr std::string_view kFindChannel =
    "SELECT id, name, type, config, enabled, created_at FROM notification_channels WHERE id = ?";
constexpr std::string_view kCreateChannel =
    "INSERT INTO notification_channels (name, type, config, enabled) VALUES (?, ?, ?, ?)";
constexpr std::string_view kDeleteChannel = "DELETE FROM notification_channels WHERE id = ?";

constexpr std::string_view kRecordDelivery =
    "INSERT INTO notification_delivery_log (channel_id, channel_type, notification_id, status, "
    "attempts, last_error, completed_at) VALUES (?, ?, ?, ?, ?, ?, ?)";

// AnyNull tells whether one of the columns `cols` of `row` is NULL.
bool AnyNull(const Row& row, std::initializer_list<int> cols) {
  for (int i : cols) {
    if (row.IsNull(i)) return true;
  }
  return false;
}

// Column 1, user_id, is missing from the NULL check on purpose: NULL there marks an unaddressed
// notification and leaves the field nullopt. A NULL in another column makes the whole row refused.
std::optional<NotificationRow> NotificationFrom(const Row& r) {
  if (AnyNull(r, {0, 2, 3, 4, 5, 6})) return std::nullopt;
  NotificationRow n;
  n.id = r.Int(0);
  if (!r.IsNull(1)) n.user_id = r.Int(1);
  n.level = r.Text(2);
  n.title = r.Text(3);
  n.message = r.Text(4);
  n.read = r.Int(5) != 0;
  n.created_at = r.Text(6);
  return n;
}

// The braces fill RuleRow by position, so the order of its fields, of the columns in kListRules
// and of these indexes must agree.
std::optional<RuleRow> RuleFrom(const Row& r) {
  if (AnyNull(r, {0, 1, 2, 3, 4, 5, 6})) return std::nullopt;
  return RuleRow{r.Int(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Int(5) != 0, r.Text(6)};
}

std::optional<ChannelRow> ChannelFrom(const Row& r) {
  if (AnyNull(r, {0, 1, 2, 3, 4, 5})) return std::nullopt;
  return ChannelRow{r.Int(0), r.Text(1), r.Text(2), r.Text(3), r.Int(4) != 0, r.Text(5)};
}

// ReadAll maps every row of `sql` through `from`, leaving out the rows it refuses.
template <typename T, typename From>
std::expected<std::vector<T>, Error> ReadAll(Database& db, std::string_view sql,
                                             const Params& params, From from) {
  auto rows = db.Query(sql, params);
  if (!rows) return std::unexpected(rows.error());
  std::vector<T> out;
  // Reserves for the case that no row is refused; the result can end up shorter than the query's
  // row count.
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    if (auto item = from(row)) out.push_back(std::move(*item));
  }
  return out;
}

// Drops the change count and keeps only success or error, so a statement that matched no row still
// counts as success.
std::expected<void, Error> Done(const std::expected<ExecResult, Error>& res) {
  if (!res) return std::unexpected(res.error());
  return {};
}

}  // namespace

std::expected<std::vector<NotificationRow>, Error> NotificationStore::ListForUser(
    int64_t user_id, int64_t limit, int64_t offset) const {
  return ReadAll<NotificationRow>(db_, kListForUser, {user_id, limit, offset}, NotificationFrom);
}

// QueryRow's result has two layers: the outer one holds a database error, the inner one is empty
// when no row came back. COUNT(*) yields one row even for an empty table, so an empty inner layer
// is reported as an error, not as 0.
std::expected<int64_t, Error> NotificationStore::UnreadCount(int64_t user_id) const {
  auto row = db_.QueryRow(kUnreadCount, {user_id});
  if (!row) return std::unexpected(row.error());
  if (!row->has_value()) return std::unexpected(Error{"no result from unread count"});
  return (*row)->Int(0);
}

std::expected<int64_t, Error> NotificationStore::MarkRead(std::string_view id,
                                                          int64_t user_id) const {
  auto res = db_.Exec(kMarkRead, {id, user_id});
  if (!res) return std::unexpected(res.error());
  return res->changes;
}

std::expected<void, Error> NotificationStore::DismissAll(int64_t user_id) const {
  return Done(db_.Exec(kDismissAll, {user_id}));
}

std::expected<std::vector<RuleRow>, Error> NotificationStore::ListRules() const {
  return ReadAll<RuleRow>(db_, kListRules, {}, RuleFrom);
}

std::expected<int64_t, Error> NotificationStore::CreateRule(std::string_view name,
                                                            std::string_view condition_type,
                                                            std::string_view condition_value,
                                                            std::string_view level) const {
  auto res = db_.Exec(kCreateRule, {name, condition_type, condition_value, level});
  if (!res) return std::unexpected(res.error());
  return res->last_insert_id;
}

// Builds the SET list from the fields present, then binds the values in the same order. With only
// name and enabled set, the text is "UPDATE notification_rules SET name = ?, enabled = ? WHERE id
// = ?" and the parameters are name, enabled, id.
std::expected<void, Error> NotificationStore::UpdateRule(std::string_view id,
                                                         const RuleChanges& changes) const {
  // Only these fixed fragments make up the statement; at most 31 distinct texts exist.
  std::string sql = "UPDATE notification_rules SET ";
  Params params;
  auto add = [&](std::string_view fragment, Value value) {
    // Tested before the push, so params is still empty for the first fragment and only later ones
    // get a comma in front.
    if (!params.empty()) sql += ", ";
    sql += fragment;
    params.push_back(std::move(value));
  };
  if (changes.name) add("name = ?", *changes.name);
  if (changes.condition_type) add("condition_type = ?", *changes.condition_type);
  if (changes.condition_value) add("condition_value = ?", *changes.condition_value);
  if (changes.level) add("level = ?", *changes.level);
  // Tests whether the optional holds a value, not the value itself, so a change to false is
  // written too.
  if (changes.enabled) add("enabled = ?", *changes.enabled);
  // Without this return, an empty change set would give "SET  WHERE id = ?", which is not valid
  // SQL.
  if (params.empty()) return std::unexpected(Error{"no fields to update"});
  sql += " WHERE id = ?";
  // The id goes in last because its placeholder follows those of the SET list.
  params.emplace_back(id);
  return Done(db_.Exec(sql, params));
}

std::expected<void, Error> NotificationStore::DeleteRule(std::string_view id) const {
  return Done(db_.Exec(kDeleteRule, {id}));
}

std::expected<std::vector<ChannelRow>, Error> NotificationStore::ListChannels() const {
  return ReadAll<ChannelRow>(db_, kListChannels, {}, ChannelFrom);
}

std::expected<std::optional<ChannelRow>, Error> NotificationStore::FindChannel(
    std::string_view id) const {
  auto row = db_.QueryRow(kFindChannel, {id});
  if (!row) return std::unexpected(row.error());
  // An unknown id is a successful call with an empty optional, which callers can tell apart from a
  // database error.
  if (!row->has_value()) return std::optional<ChannelRow>();
  return ChannelFrom(**row);
}

std::expected<int64_t, Error> NotificationStore::CreateChannel(std::string_view name,
                                                               std::string_view type,
                                                               std::string_view config,
                                                               bool enabled) const {
  auto res = db_.Exec(kCreateChannel, {name, type, config, enabled});
  if (!res) return std::unexpected(res.error());
  return res->last_insert_id;
}

std::expected<void, Error> NotificationStore::DeleteChannel(std::string_view id) const {
  return Done(db_.Exec(kDeleteChannel, {id}));
}

// The values follow the column order of kRecordDelivery; the placeholders are matched by position
// alone.
std::expected<void, Error> NotificationStore::RecordDelivery(const DeliveryRecord& r) const {
  return Done(db_.Exec(kRecordDelivery, {r.channel_id, r.channel_type, r.notification_id, r.status,
                                         r.attempts, r.last_error, r.completed_at}));
}

}  // namespace qv::db
