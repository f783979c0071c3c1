// The store of the notification tables as the API and the channel sender use them: a user's
// notifications (list, unread count, mark read, dismiss all), the threshold rules and the
// delivery channels (list, create, change, delete), and the delivery log.
//
//   db::NotificationStore store(*db);
//   auto rows = store.ListForUser(user_id, 50, 0);  // newest first
//   auto id = store.CreateRule("Disk", "disk_usage", "90", "warning");
//
// Which notifications are a user's: the rows addressed to that user and the unaddressed ones
// (user_id NULL), which is how the engine stores every notification it raises. An unaddressed
// row has one `read` flag, shared by every user: marking it read marks it for all. A row
// addressed to another user is never listed, counted or marked.
//
// Like the other stores it holds a reference to the handle and no state; every call runs one
// statement. Ids taken from a path are bound as the text they came as (SQLite compares them
// with the integer id; a text that is not a number matches nothing).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"

namespace qv::db {

// NotificationRow is one notifications row.
struct NotificationRow {
  int64_t id = 0;
  std::optional<int64_t> user_id;  // NULL: unaddressed
  std::string level;
  std::string title;
  std::string message;
  bool read = false;
  std::string created_at;  // RFC 3339 in UTC, as date columns read back
};

// RuleRow is one notification_rules row.
struct RuleRow {
  int64_t id = 0;
  std::string name;
  std::string condition_type;
  std::string condition_value;
  std::string level;
  bool enabled = false;
  std::string created_at;
};

// ChannelRow is one notification_channels row; `config` as stored (normally "enc:v1:...").
struct ChannelRow {
  int64_t id = 0;
  std::string name;
  std::string type;
  std::string config;
  bool enabled = false;
  std::string created_at;
};

// RuleChanges are the fields of a rule update that are to be set; an absent one stays.
struct RuleChanges {
  std::optional<std::string> name = std::nullopt;
  std::optional<std::string> condition_type = std::nullopt;
  std::optional<std::string> condition_value = std::nullopt;
  std::optional<std::string> level = std::nullopt;
  std::optional<bool> enabled = std::nullopt;

  bool Empty() const { return !name && !condition_type && !condition_value && !level && !enabled; }
};

// DeliveryRecord is one notification_delivery_log row as written (id and created_at take their
// column defaults).
struct DeliveryRecord {
  int64_t channel_id = 0;
  std::string channel_type;
  int64_t notification_id = 0;
  std::string status;  // "delivered" or "failed"
  int attempts = 0;
  std::string last_error;
  std::string completed_at;
};

class NotificationStore {
 public:
  explicit NotificationStore(Database& db) : db_(db) {}

  // ListForUser returns up to `limit` of the user's notifications after skipping `offset`,
  // newest first (by created_at, then by id). A row with a NULL in a column the record needs
  // (all but user_id) is left out.
  [[nodiscard]] std::expected<std::vector<NotificationRow>, Error> ListForUser(
      int64_t user_id, int64_t limit, int64_t offset) const;

  // UnreadCount counts the user's notifications whose read flag is 0.
  [[nodiscard]] std::expected<int64_t, Error> UnreadCount(int64_t user_id) const;

  // MarkRead sets the read flag of notification `id` when it is one of the user's; returns the
  // number of rows matched (0: unknown, or another user's).
  [[nodiscard]] std::expected<int64_t, Error> MarkRead(std::string_view id, int64_t user_id) const;

  // DismissAll sets the read flag of every unread notification of the user.
  [[nodiscard]] std::expected<void, Error> DismissAll(int64_t user_id) const;

  // ListRules returns every rule, enabled or not, newest first (by created_at, then by id);
  // rows with a NULL column are left out.
  [[nodiscard]] std::expected<std::vector<RuleRow>, Error> ListRules() const;

  // CreateRule adds an enabled rule and returns its id.
  [[nodiscard]] std::expected<int64_t, Error> CreateRule(std::string_view name,
                                                         std::string_view condition_type,
                                                         std::string_view condition_value,
                                                         std::string_view level) const;

  // UpdateRule sets the fields `changes` holds, in the order name, condition_type,
  // condition_value, level, enabled, on rule `id` (no row changed for an unknown id). The
  // statement is made of fixed fragments only; every value is bound. `changes` must not be
  // Empty().
  [[nodiscard]] std::expected<void, Error> UpdateRule(std::string_view id,
                                                      const RuleChanges& changes) const;

  // DeleteRule removes rule `id` (nothing for an unknown id).
  [[nodiscard]] std::expected<void, Error> DeleteRule(std::string_view id) const;

  // ListChannels returns every channel, newest first (by created_at, then by id); rows with a
  // NULL column are left out.
  [[nodiscard]] std::expected<std::vector<ChannelRow>, Error> ListChannels() const;

  // FindChannel returns channel `id`; nullopt when there is none (or its row has a NULL column).
  [[nodiscard]] std::expected<std::optional<ChannelRow>, Error> FindChannel(
      std::string_view id) const;

  // CreateChannel adds a channel with `config` as given (already in its stored form) and
  // `enabled`, and returns its id.
  [[nodiscard]] std::expected<int64_t, Error> CreateChannel(std::string_view name,
                                                            std::string_view type,
                                                            std::string_view config,
                                                            bool enabled) const;

  // DeleteChannel removes channel `id`; its delivery log rows stay.
  [[nodiscard]] std::expected<void, Error> DeleteChannel(std::string_view id) const;

  // RecordDelivery writes one delivery log row.
  [[nodiscard]] std::expected<void, Error> RecordDelivery(const DeliveryRecord& record) const;

 private:
  Database& db_;
};

}  // namespace qv::db
